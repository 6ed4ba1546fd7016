#include "posix/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace spawn {

std::string encode_environment(const std::vector<std::string>& entries) {
  std::uint64_t size = 0;
  for (const std::string& entry : entries) size += entry.size() + 1;
  std::string bytes;
  bytes.reserve(8 + size);
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((size >> shift) & 0xff));
  for (const std::string& entry : entries) {
    bytes += entry;
    bytes.push_back('\0');
  }
  return bytes;
}

namespace {

// The trampoline's steps give 0 or an error number; the first failure is what
// the holder reads back.
int usable(int error) { return error > 0 ? error : EIO; }
int last_error() { return usable(errno); }

int check_preconditions(int arguments) {
  if (::getsid(0) != ::getpid()) return EINVAL;
  int flags = ::fcntl(startup_descriptor, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return EINVAL;
  struct stat info;
  if (::fstat(startup_descriptor, &info) < 0 || !S_ISSOCK(info.st_mode)) return EINVAL;
  if (arguments < 3) return EINVAL;
  return 0;
}

// Reads into BUFFER until it is full or the peer ended; gives the count read
// or a negative error number.
long read_some(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(startup_descriptor, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -last_error();
  }
}

int read_environment(std::vector<char>* body) {
  unsigned char header[8];
  std::size_t have = 0;
  while (have < sizeof header) {
    long n = read_some(reinterpret_cast<char*>(header) + have, sizeof header - have);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return EBADMSG;
    have += static_cast<std::size_t>(n);
  }
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = (size << 8) | header[i];
  // The buffer grows with what arrives, never by the announced size alone.
  char chunk[8192];
  for (;;) {
    long n = read_some(chunk, sizeof chunk);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > size - body->size()) return EBADMSG;
    body->insert(body->end(), chunk, chunk + n);
  }
  if (body->size() < size) return EBADMSG;
  if (size > 0 && body->back() != '\0') return EINVAL;
  return 0;
}

int parse_limit(std::string_view text, rlim_t* limit) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return EINVAL;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return EINVAL;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return EINVAL;
    value = value * 10 + digit;
  }
  *limit = static_cast<rlim_t>(value);
  return 0;
}

int set_limit(rlim_t soft) {
  struct rlimit limits;
  if (::getrlimit(RLIMIT_NOFILE, &limits) < 0) return last_error();
  limits.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limits) < 0) return last_error();
  return 0;
}

int take_terminal() {
  if (::ioctl(0, TIOCSCTTY, 0) < 0) return last_error();
  if (::tcsetpgrp(0, ::getpgrp()) < 0) return last_error();
  return 0;
}

int default_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal <= 31; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (::sigaction(signal, &action, nullptr) < 0) return last_error();
  }
  sigset_t empty;
  if (sigemptyset(&empty) < 0) return last_error();
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) < 0) return last_error();
  return 0;
}

int launch(int argc, char* const argv[]) {
  int arguments = argc - 2;
  if (int error = check_preconditions(arguments)) return error;
  int flags = ::fcntl(startup_descriptor, F_GETFD);
  if (flags < 0 || ::fcntl(startup_descriptor, F_SETFD, flags | FD_CLOEXEC) < 0) return last_error();

  std::vector<char> body;
  if (int error = read_environment(&body)) return error;
  std::vector<char*> environment;
  for (std::size_t start = 0; start < body.size();) {
    environment.push_back(body.data() + start);
    start += std::strlen(body.data() + start) + 1;
  }
  environment.push_back(nullptr);

  rlim_t limit = 0;
  if (int error = parse_limit(argv[3], &limit)) return error;
  if (int error = set_limit(limit)) return error;

  std::string_view mode = argv[2];
  if (mode == "pty") {
    if (int error = take_terminal()) return error;
  } else if (mode != "pipes") {
    return EINVAL;
  }

  // Arguments come from the process's own vector, so none can hold a NUL.
  const char* program = argv[4];
  std::vector<char*> exec_argv(argv + 5, argv + argc);
  if (exec_argv.empty()) exec_argv.push_back(const_cast<char*>(program));
  exec_argv.push_back(nullptr);

  if (int error = default_signals()) return error;
  ::execve(program, exec_argv.data(), environment.data());
  return last_error();
}

void report(int error) {
  unsigned char bytes[4];
  auto value = static_cast<std::uint32_t>(error);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  std::size_t sent = 0;
  while (sent < sizeof bytes) {
    // The holder may have gone; that must not end the trampoline by SIGPIPE.
    ssize_t n = ::send(startup_descriptor, bytes + sent, sizeof bytes - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int enter(int argc, char* const argv[]) {
  report(launch(argc, argv));
  return 1;
}

}  // namespace spawn
