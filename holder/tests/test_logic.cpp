// A logic for the tests: speaks the frame protocol on descriptor 3 and follows
// a script. Usage: test_logic REPORT SCRIPT1 [SCRIPT2 ...]; run k of the logic
// under one holder follows SCRIPTk (the last one for later runs). A script is
// words separated by blanks:
//   hello          read hello and its held frames; report them
//   send HEX       write these bytes to the channel
//   reply          read one frame; report it
//   env | fds | pid   report the environment, open descriptors, own and parent pid
//   shut           shut down the sending side of the channel
//   sleep MS | exit N | kill SIGNAL | chatter BYTES (numbered lines on stdout)
//   flood P MIB    P processes write MIB MiB of 0xff bytes each to the channel
//                  at once; each reports "flooded BYTES", what the channel took
//   bridge PATH    pass the channel to the test listening on the Unix socket
//                  PATH, then wait for one byte from it: N < 128 exits with N,
//                  128 + S ends the logic by signal S, end of stream exits 1
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "handoff.h"
#include "wire.h"

extern char** environ;

namespace {

std::string report_path;

void report(const std::string& line) {
  int fd = ::open(report_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string text = line + "\n";
  (void)::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Whether FD is the same file as the path in TEST_CLAIM.
std::string is_claim(int fd) {
  const char* claim = std::getenv("TEST_CLAIM");
  struct stat a, b;
  if (claim == nullptr || ::fstat(fd, &a) < 0 || ::stat(claim, &b) < 0) return "no";
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? "yes" : "no";
}

void frame_report(const char* what, const wire::Reply& r) {
  std::string line = std::string(what) + " " + wire::hex(r.body) + " fds=" + std::to_string(r.fds.size());
  if (r.kind() == frames::hello_kind && r.fds.size() == 1) line += " claim=" + is_claim(r.fds[0]);
  report(line);
  for (int fd : r.fds) ::close(fd);
}

int run_number() {
  std::string path = report_path + ".runs";
  int n = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  ++n;
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f, "%d", n);
    std::fclose(f);
  }
  return n;
}

int bridge(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 106;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) return 107;
  if (!handoff::send_descriptor(fd, 3)) return 108;
  ::close(3);  // the test holds the channel now
  unsigned char order = 0;
  ssize_t n;
  do n = ::read(fd, &order, 1); while (n < 0 && errno == EINTR);
  if (n != 1) return 1;
  if (order >= 128) {
    ::kill(::getpid(), order - 128);
    ::pause();
  }
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  report_path = argv[1];
  int run = run_number();
  std::string script = argv[std::min(run + 1, argc - 1)];
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find(' ', at);
    if (end == std::string::npos) end = script.size();
    if (end > at) words.push_back(script.substr(at, end - at));
    at = end + 1;
  }
  // The holder greets every logic at once; a script that ends before the
  // greeting arrived would race the holder's write of it.
  pollfd greeting{3, POLLIN, 0};
  while (::poll(&greeting, 1, 20000) < 0 && errno == EINTR) {
  }
  wire::Reader reader(3);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto arg = [&]() { return i + 1 < words.size() ? words[++i] : std::string(); };
    if (w == "hello") {
      wire::Reply hello;
      if (!reader.next(&hello)) return 101;
      frame_report("hello", hello);
      for (std::uint32_t k = 0; k < hello.u32(9); ++k) {
        wire::Reply held;
        if (!reader.next(&held)) return 102;
        frame_report("held", held);
      }
    } else if (w == "send") {
      if (!wire::write_all(3, unhex(arg()))) return 103;
    } else if (w == "reply") {
      wire::Reply reply;
      if (!reader.next(&reply)) {
        report("no reply");
        return 104;
      }
      frame_report("reply", reply);
    } else if (w == "env") {
      for (char** e = environ; *e; ++e) report(std::string("env ") + *e);
    } else if (w == "fds") {
      DIR* dir = ::opendir("/proc/self/fd");
      std::vector<int> fds;
      while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) fds.push_back(std::atoi(entry->d_name));
      ::closedir(dir);
      std::sort(fds.begin(), fds.end());
      std::string line = "fds";
      for (int fd : fds) line += " " + std::to_string(fd);
      report(line);
    } else if (w == "pid") {
      report("pid " + std::to_string(::getpid()) + " " + std::to_string(::getppid()));
    } else if (w == "bridge") {
      return bridge(arg());
    } else if (w == "shut") {
      ::shutdown(3, SHUT_WR);
    } else if (w == "sleep") {
      ::usleep(static_cast<useconds_t>(std::stoul(arg()) * 1000));
    } else if (w == "exit") {
      return std::stoi(arg());
    } else if (w == "kill") {
      ::kill(::getpid(), std::stoi(arg()));
      ::pause();
    } else if (w == "flood") {
      int processes = std::stoi(arg());
      int mib = std::stoi(arg());
      // The writers start together, each with its block in memory, and spin
      // rather than sleep on a full socket: the holder's reads never find it
      // empty for long.
      int ready[2], go[2];
      if (::pipe(ready) < 0 || ::pipe(go) < 0) return 109;
      int room = 64 << 20;  // as much as the system lets the socket hold
      ::setsockopt(3, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      for (int p = 0; p < processes; ++p) {
        if (::fork() != 0) continue;
        std::string block(1 << 20, '\xff');
        char byte = 0;
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
        std::size_t taken = 0;
        for (std::size_t at = 0; taken < static_cast<std::size_t>(mib) << 20;) {
          ssize_t n = ::send(3, block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (n <= 0) break;
          taken += static_cast<std::size_t>(n);
          at = (at + static_cast<std::size_t>(n)) % block.size();
        }
        report("flooded " + std::to_string(taken));
        ::_exit(0);
      }
      std::string bytes(static_cast<std::size_t>(processes), '\0');
      for (char& byte : bytes)
        if (::read(ready[0], &byte, 1) != 1) return 109;
      if (::write(go[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 109;
      for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    } else if (w == "chatter") {
      std::size_t bytes = std::stoul(arg());
      for (std::size_t n = 0; n * 8 < bytes; ++n) {
        char line[16];
        std::snprintf(line, sizeof line, "%07zu\n", n);
        if (::write(1, line, 8) != 8) return 105;
      }
    }
  }
  return 0;
}
