/*
 * Starts a program as a child process with its standard input and output on pipes, and builds the
 * byte frames that tests write to it. Frames go out through `send`; what comes back gathers in one
 * buffer, from which `raw_line` cuts lines that `line` parses and `rest` collects. `wait` clears
 * the process id once the child is reaped, and the destructor kills and reaps a child whose id is
 * still set. The path helpers need AUDERIN_FIXTURES in the environment.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace test {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

std::string fixture(const std::string& name) { return env("AUDERIN_FIXTURES") + "/" + name; }

std::string program() { return env("AUDERIN_FIXTURES") + "/../auderin"; }

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both lengths come before both bodies: a 2-byte header with a 300-byte payload starts 00 00 00 02
// 00 00 01 2c. The header is plain text here, so a test can also frame one that is not JSON.
std::string frame_text(const std::string& header, const std::string& payload) {
  std::string out;
  for (std::size_t v : {header.size(), payload.size()})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out + header + payload;
}

std::string frame(const Json& header, const std::string& payload) { return frame_text(header.dump(), payload); }

std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) {
    // Low byte first on any host: -2 becomes fe ff.
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
  }
  return out;
}

std::string pcm_file(const std::string& name) {
  auto bytes = read_file(fixture(name));
  return {bytes.begin(), bytes.end()};
}

Child::Child(const std::vector<std::string>& args, bool ignore_sigpipe, std::string path) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the program; holding the write end of its
  // own input, it would never see that input end. The copies made by `dup2` do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string program = std::move(path);
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // An ignored signal stays ignored across `execv`.
    if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading the output could never report its end.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // The id is -1 once `wait` has reaped the child, so no signal goes to a number the system may
  // have reused.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::send(const std::string& bytes) {
  // The child may be gone already (a test of a protocol error); a failed
  // write shows in the lines and the status.
  signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::close_output() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// The buffer is searched before the pipe, since one read may bring several lines. An unfinished
// line stays buffered for a later call.
std::string Child::raw_line(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string text = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return text;
    }
    if (ended_ || out_ < 0) return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Json> Child::line(std::chrono::milliseconds deadline) {
  std::string text = raw_line(deadline);
  if (text.empty()) return std::nullopt;
  return Json::parse(text);
}

// The deadline applies to each line anew, not to the whole collection.
std::vector<Json> Child::rest(std::chrono::milliseconds deadline) {
  std::vector<Json> lines;
  while (auto l = line(deadline)) lines.push_back(*l);
  return lines;
}

int Child::wait(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // Exit code 3 gives 3, death by SIGKILL gives -9.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > until) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// User and system time of a process so far, in clock ticks; -1 once it is gone.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // The text now starts at field 3, so eleven fields are skipped to reach 14 and 15, the user and
  // system times.
  for (int field = 3; field < 14; ++field) fields >> skip;
  long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return user + system;
}

}  // namespace

bool Child::busy_for(std::chrono::milliseconds cpu, std::chrono::milliseconds deadline) {
  const long start = cpu_ticks(pid_);
  // At 100 ticks a second, 250 ms are 25 ticks; less than one tick rounds down to 0 and is met at
  // once.
  const long wanted = static_cast<long>(cpu.count() * sysconf(_SC_CLK_TCK) / 1000);
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    long now = cpu_ticks(pid_);
    if (start < 0 || now < 0) return false;
    if (now - start >= wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace test
