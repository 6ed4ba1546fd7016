/*
 * Turns a pid into the start time of its process, read from the stat text under /proc or another
 * root laid out like it. The process directory is opened first and its files are read relative to
 * that descriptor, so a pid reused in between cannot mix two processes. From there the text is cut
 * into fields, and the start ticks become seconds and microseconds. The int functions return 0 or
 * an errno value: ESRCH for a process that is gone, EIO for text that does not parse.
 */
#include "birth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace common {
namespace {

// A missing directory gives ENOENT at open, while a process that ends after the open gives ESRCH
// on later access; callers see one code for both.
int gone_or(int error) { return (error == ENOENT || error == ESRCH) ? ESRCH : error; }

// Tgid equal to the pid tells a process from one of its other threads, which
// /proc also answers for.
int check_leader(int dir_fd, pid_t pid) {
  // read_proc_file adds no terminator, so one byte stays free for the NUL that strstr and strtol
  // need.
  char text[4096];
  std::size_t length = 0;
  if (int error = read_proc_file(dir_fd, "status", text, sizeof text - 1, &length)) return error;
  text[length] = '\0';
  const char* line = std::strstr(text, "\nTgid:");
  if (line == nullptr) return EIO;
  long tgid = std::strtol(line + 6, nullptr, 10);
  return tgid == pid ? 0 : ESRCH;
}

int open_directory(const char* root, pid_t pid, int* dir_fd) {
  if (pid <= 0) return ESRCH;
  char path[4096];
  // snprintf returns the length it wanted, so a result equal to the buffer size already means a
  // cut path.
  if (std::snprintf(path, sizeof path, "%s/%d", root, static_cast<int>(pid)) >= static_cast<int>(sizeof path))
    return ENAMETOOLONG;
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return gone_or(errno);
  *dir_fd = fd;
  return 0;
}

// Takes ownership of fd and closes it on failure too.
int birth_through(int fd, Birth* birth) {
  int error = birth_at(fd, birth);
  ::close(fd);
  return error;
}

// Calls field(number, begin, size) for the fields 3 to LAST of a stat text;
// false when the text has fewer. The command name (field 2) may hold blanks
// and parentheses; fields after it start behind the last ')'.
template <class Field>
bool each_stat_field(const char* text, std::size_t length, int last, Field field) {
  // With "7 (a) b) S 1" the last ')' is the one after b, so field 3 is "S" and field 4 is "1".
  const char* end = text + length;
  const char* close = nullptr;
  for (const char* p = text; p < end; ++p)
    if (*p == ')') close = p;
  if (close == nullptr || last < 3) return false;
  const char* p = close + 1;
  for (int number = 3; number <= last; ++number) {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    // A newline is not skipped as a blank, so asking past the last field ends here, after the
    // earlier fields were already handed out.
    if (start == p) return false;
    field(number, start, static_cast<std::size_t>(p - start));
  }
  return true;
}

}  // namespace

int open_process_dir(pid_t pid, int* dir_fd) { return open_process_dir("/proc", pid, dir_fd); }

int open_process_dir(const char* root, pid_t pid, int* dir_fd) {
  int fd = -1;
  if (int error = open_directory(root, pid, &fd)) return error;
  if (int error = check_leader(fd, pid)) {
    ::close(fd);
    return error;
  }
  *dir_fd = fd;
  return 0;
}

// Does no Tgid check: pid should come from a listing of root_fd, since /proc lists no secondary
// threads but still opens their ids.
int open_listed_process_dir(int root_fd, pid_t pid, int* dir_fd) {
  if (pid <= 0) return ESRCH;
  char name[16];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return gone_or(errno);
  *dir_fd = fd;
  return 0;
}

// Reads until end of file or limit, as one read may return less. Longer content is cut without an
// error.
int read_proc_file(int dir_fd, const char* name, char* out, std::size_t limit, std::size_t* length) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return gone_or(errno);
  std::size_t total = 0;
  while (total < limit) {
    ssize_t n = ::read(fd, out + total, limit - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return gone_or(error);
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  *length = total;
  return 0;
}

bool stat_field(const char* text, std::size_t length, int field, const char** begin, std::size_t* size) {
  return each_stat_field(text, length, field, [&](int number, const char* start, std::size_t n) {
    if (number == field) {
      *begin = start;
      *size = n;
    }
  });
}

// Needs room for last + 1 views, indexed by field number; 0 to 2 stay untouched. The views point
// into text and must not outlive it.
bool stat_fields(const char* text, std::size_t length, int last, std::string_view* fields) {
  return each_stat_field(text, length, last,
                         [&](int number, const char* start, std::size_t n) { fields[number] = {start, n}; });
}

int birth_at(int dir_fd, Birth* birth) {
  char text[1024];
  std::size_t length = 0;
  if (int error = read_proc_file(dir_fd, "stat", text, sizeof text, &length)) return error;
  return birth_from_stat(text, length, birth);
}

int birth_from_stat(const char* text, std::size_t length, Birth* birth) {
  const char* field = nullptr;
  std::size_t size = 0;
  if (!stat_field(text, length, 22, &field, &size)) return EIO;
  return birth_from_ticks(field, size, birth);
}

// At 100 ticks per second, 12345 gives 123 seconds and 45 * 10000 = 450000 microseconds.
int birth_from_ticks(const char* field, std::size_t size, Birth* birth) {
  if (size == 0) return EIO;
  std::uint64_t ticks = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (field[i] < '0' || field[i] > '9') return EIO;
    ticks = ticks * 10 + static_cast<std::uint64_t>(field[i] - '0');
  }
  static const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto hz = static_cast<std::uint64_t>(per_second > 0 ? per_second : 100);
  birth->seconds = ticks / hz;
  birth->micros = (ticks % hz) * (1000000 / hz);
  return 0;
}

int birth_of(pid_t pid, Birth* birth) {
  int fd = -1;
  if (int error = open_process_dir(pid, &fd)) return error;
  return birth_through(fd, birth);
}

int birth_of_child(pid_t pid, Birth* birth) {
  int fd = -1;
  if (int error = open_directory("/proc", pid, &fd)) return error;
  return birth_through(fd, birth);
}

}  // namespace common
