// A child process whose arguments are an area of its own memory of any size,
// as an unprivileged process may make them with prctl(PR_SET_MM_MAP).
#pragma once

#include <fcntl.h>
#include <linux/prctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fundamel_test {

// Points this process's argument area at SIZE bytes of fresh memory: read,
// the untouched pages give as many NULs, at no cost to the process. 0 or the
// error number of the move.
inline int move_argument_area(std::size_t size) {
  char stat[4096];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? -1 : ::read(fd, stat, sizeof stat - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0) return EIO;
  stat[n] = '\0';
  // The fields after the name, by their number: each follows a blank.
  unsigned long long fields[53] = {};
  const char* at = std::strrchr(stat, ')');
  for (int field = 3; at != nullptr && field < 53; ++field)
    if ((at = std::strchr(at + 1, ' ')) != nullptr) fields[field] = std::strtoull(at + 1, nullptr, 10);
  void* area = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return errno;
  prctl_mm_map map{};
  map.start_code = fields[26];
  map.end_code = fields[27];
  map.start_stack = fields[28];
  map.start_data = fields[45];
  map.end_data = fields[46];
  map.start_brk = fields[47];
  map.brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  map.arg_start = reinterpret_cast<std::uintptr_t>(area);
  map.arg_end = map.env_start = map.env_end = map.arg_start + size;
  map.exe_fd = static_cast<std::uint32_t>(-1);
  return ::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0 ? 0 : errno;
}

// A child whose argument area is SIZE bytes of its own memory, once it is;
// killed and reaped at the end.
struct WideArguments {
  explicit WideArguments(std::size_t size) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      const int moved = move_argument_area(size);
      if (::write(ready[1], &moved, sizeof moved) != sizeof moved || moved != 0) ::_exit(0);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &error, sizeof error) != sizeof error) error = ECHILD;
    ::close(ready[0]);
  }
  ~WideArguments() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  int error = 0;
};

}  // namespace fundamel_test
