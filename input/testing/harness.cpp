#include "harness.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tactilo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.2 ms left gives 1: a poll loop does not spin through the last fraction, and 0
// means the deadline has passed.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A negative `in` leaves the child the parent's standard input, while a negative `out` or `err`
// means the null device. The caller still owns and closes the descriptors it passes.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in,
            int out, int keepFd, int err = -1) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) {
    // An empty value removes the variable from the child's environment; it cannot be used to set
    // one to empty text.
    if (v.empty())
      all.erase(k);
    else
      all[k] = v;
  }
  std::vector<std::string> envText;
  for (auto& [k, v] : all) envText.push_back(k + "=" + v);
  // These pointers refer into envText and copy, so both vectors are filled first: growing them
  // later could move the strings.
  std::vector<char*> envp, args;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  // Duplicating the descriptor onto itself clears its close-on-exec flag in the child, which then
  // finds it under the same number.
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : devnull, 2);
  if (out < 0) posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 bool errors) {
  int in[2], out[2], err[2] = {-1, -1};
  // Close-on-exec keeps the parent's ends out of the child. A child holding the write end of its
  // own input would not see it end after closeInput.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  if (errors && ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, env, in[0], out[1], -1, err[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_.fd = out[0];
  ::fcntl(out_.fd, F_SETFL, O_NONBLOCK);
  if (errors) {
    ::close(err[1]);
    err_.fd = err[0];
    ::fcntl(err_.fd, F_SETFL, O_NONBLOCK);
  }
}

Process::~Process() {
  if (in_ >= 0) ::close(in_);
  if (out_.fd >= 0) ::close(out_.fd);
  if (err_.fd >= 0) ::close(err_.fd);
  // Once wait has reaped the child, its pid may belong to another process, so it must not be
  // signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Process::write(const std::string& bytes) {
  size_t done = 0;
  // A pipe may take just part of the bytes, so the loop goes on from the first unwritten one.
  // Other errors end it silently.
  while (in_ >= 0 && done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

void Process::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds limit) { return out_.readLine(limit); }

std::optional<std::string> Process::readErrorLine(std::chrono::milliseconds limit) { return err_.readLine(limit); }

std::optional<std::string> Process::Stream::readLine(std::chrono::milliseconds limit) {
  if (fd < 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The buffer is searched before the descriptor is read, since one read may bring several
    // lines: "a\nb\n" serves two calls.
    auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // At end of output an unfinished last line stays in the buffer and is not returned.
    if (n == 0) return std::nullopt;
    if (errno != EAGAIN && errno != EINTR) return std::nullopt;
    // The deadline counts only once the pipe is drained, so a limit of 0 still returns a line that
    // is already there.
    int left = msLeft(deadline);
    if (left == 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, left);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!reaped_) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Death by a signal is reported the way shells do: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (msLeft(deadline) == 0) return std::nullopt;
    ::usleep(10000);
  }
  return status_;
}

void Process::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

Xvfb::Xvfb(const std::vector<std::string>& extra) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The server writes its chosen number and a newline to this descriptor, so the newline proves
  // the number complete.
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = spawn(argv, {}, -1, -1, fds[1]);
  ::close(fds[1]);
  std::string text;
  auto deadline = Clock::now() + patience;
  while (text.find('\n') == std::string::npos && msLeft(deadline) > 0) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
    char chunk[64];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Without the newline number_ stays -1 and ok() is false; the destructor still ends the child.
  if (text.find('\n') != std::string::npos) number_ = std::stoi(text);
}

Xvfb::Xvfb(int number, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"Xvfb", ":" + std::to_string(number), "-noreset", "-nolisten", "tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = spawn(argv, {}, -1, -1, -1);
  // Started once a client can connect; a server that lost the race for the
  // number exits instead.
  auto deadline = Clock::now() + patience;
  std::string name = ":" + std::to_string(number);
  while (msLeft(deadline) > 0) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped here, so the pid is dropped to keep the destructor from signalling it.
      pid_ = -1;
      return;
    }
    if (Display* d = XOpenDisplay(name.c_str())) {
      XCloseDisplay(d);
      number_ = number;
      return;
    }
    ::usleep(20000);
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Xvfb::kill(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int freeDisplayNumber() {
  // Far above the numbers that -displayfd hands out first.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Yields 500 to 4499, spread by pid so that parallel tests start apart: pid 1000 tries 3500,
    // then 4229, then 958.
    int n = 500 + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + attempt * 104729u) % 4000);
    struct stat st;
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (::stat(lock.c_str(), &st) != 0 && ::stat(socket.c_str(), &st) != 0) return n;
  }
  return -1;
}

KeyDriver::KeyDriver(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

KeyDriver::~KeyDriver() {
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

void KeyDriver::press(int key) {
  if (!dpy_) return;
  XTestFakeKeyEvent(static_cast<Display*>(dpy_), static_cast<unsigned>(key), True, CurrentTime);
  XSync(static_cast<Display*>(dpy_), False);
}

void KeyDriver::release(int key) {
  if (!dpy_) return;
  XTestFakeKeyEvent(static_cast<Display*>(dpy_), static_cast<unsigned>(key), False, CurrentTime);
  XSync(static_cast<Display*>(dpy_), False);
}

void KeyDriver::tap(int key) {
  press(key);
  release(key);
}

void KeyDriver::autoRepeat(int delayMs, int intervalMs) {
  if (!dpy_) return;
  auto* dpy = static_cast<Display*>(dpy_);
  XKeyboardControl control{};
  control.auto_repeat_mode = AutoRepeatModeOn;
  XChangeKeyboardControl(dpy, KBAutoRepeatMode, &control);
  XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, static_cast<unsigned>(delayMs), static_cast<unsigned>(intervalMs));
  XSync(dpy, False);
}

nlohmann::json nextMessage(Process& p, std::chrono::milliseconds limit) {
  auto line = p.readLine(limit);
  if (!line) return nullptr;
  // With exceptions off, malformed text gives a discarded value, which differs from the null for a
  // missing line.
  return nlohmann::json::parse(*line, nullptr, false);
}

}  // namespace tactilo::testing
