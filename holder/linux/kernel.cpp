/*
 * Asks Linux about processes and changes their scheduling, mostly through /proc. tempo first
 * proves by the birth time that a pid still names the expected process, then moves its threads
 * into or out of background one by one. led_alone and children share a scan over every process's
 * stat file, which children needs only when the kernel's own list cannot be read. No state is kept
 * between calls, so an answer about processes is a snapshot that may be outdated once it returns.
 */
#include "linux/kernel.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/birth.h"
#include "sys.h"

namespace kernel {
namespace {

// The class sits above 13 bits of priority data, so idle is 3 << 13 = 24576.
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_shift = 13;
constexpr int ioprio_class_idle = 3;

// The thread ids of a process, read through its /proc directory.
int threads(int dir_fd, std::vector<pid_t>* tids) {
  int task = ::openat(dir_fd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The process directory was already open, so a missing task entry means that the process has
  // ended.
  if (task < 0) return errno == ENOENT ? ESRCH : sys::error_number();
  DIR* dir = ::fdopendir(task);
  if (dir == nullptr) {
    // Saved before close, which may overwrite errno.
    int error = sys::error_number();
    ::close(task);
    return error;
  }
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    tids->push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  ::closedir(dir);
  return tids->empty() ? ESRCH : 0;
}

// Linux keeps both settings per thread, so this reaches TID alone. Both policies require a static
// priority of 0, which the zeroed param gives. I/O priority 0 sets no class, and the kernel then
// derives one from the nice value.
int set_background(pid_t tid, bool on) {
  sched_param param{};
  if (::sched_setscheduler(tid, on ? SCHED_BATCH : SCHED_OTHER, &param) < 0) return sys::error_number();
  int priority = on ? ioprio_class_idle << ioprio_class_shift : 0;
  if (::syscall(SYS_ioprio_set, ioprio_who_process, tid, priority) < 0) return sys::error_number();
  return 0;
}

}  // namespace

int tempo(std::uint32_t wire_pid, const std::string& birth, std::uint8_t launch_pace, std::uint8_t wanted,
          bool* changed) {
  // The birth reads "seconds:micros": "1700000000:250000" gives 1700000000 and 250000. A missing
  // colon or a part that does not parse gives EINVAL.
  std::string_view text(birth);
  std::size_t colon = text.find(':');
  common::Birth expected;
  if (colon == std::string_view::npos || !sys::parse_decimal(text.substr(0, colon), &expected.seconds) ||
      !sys::parse_decimal(text.substr(colon + 1), &expected.micros))
    return EINVAL;
  // A pid beyond what the system hands out names no process.
  if (wire_pid > static_cast<std::uint32_t>(INT32_MAX)) return ESRCH;
  pid_t pid = static_cast<pid_t>(wire_pid);
  int dir_fd = -1;
  if (int error = common::open_process_dir(pid, &dir_fd)) return error;
  // The birth and the thread list are both read through this descriptor, which never comes to mean
  // a later process with the same pid.
  sys::Fd dir(dir_fd);
  common::Birth actual;
  if (int error = common::birth_at(dir.get(), &actual)) return error;
  if (!(actual == expected)) return ESTALE;
  // Utility is fixed at the spawn: it can be kept, never gained or given up.
  // Background can be set or cleared whatever the launch pace.
  if ((wanted == 1 && launch_pace != 1) || (wanted == 0 && launch_pace == 1)) return ENOTSUP;
  // A process launched at pace 1 leaves background with wanted 1, since wanted 0 was refused
  // above.
  bool want_background = wanted == 2;
  int policy = ::sched_getscheduler(pid);
  if (policy < 0) return sys::error_number();
  // The reported policy can carry the reset-on-fork flag, which would hide a match with
  // SCHED_BATCH. The main thread's policy stands for the whole process here.
  if (((policy & ~SCHED_RESET_ON_FORK) == SCHED_BATCH) == want_background) {
    *changed = false;
    return 0;
  }
  std::vector<pid_t> tids;
  if (int error = threads(dir.get(), &tids)) return error;
  for (pid_t tid : tids) {
    int error = set_background(tid, want_background);
    // A thread that ended meanwhile is no longer the process's business.
    if (error && error != ESRCH) return error;
  }
  *changed = true;
  return 0;
}

namespace {

// Calls SEEN with the pid of every process whose /proc stat FIELD (counted
// from 1) holds VALUE.
template <class Seen>
void processes_with(int field, pid_t value, Seen seen) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    int dir_fd = -1;
    // A process may end between the listing and this open; it is then skipped, as is one whose
    // stat cannot be read.
    if (common::open_listed_process_dir(::dirfd(proc), pid, &dir_fd) != 0) continue;
    char text[1024];
    std::size_t length = 0;
    int error = common::read_proc_file(dir_fd, "stat", text, sizeof text - 1, &length);
    ::close(dir_fd);
    if (error) continue;
    const char* at;
    std::size_t size;
    if (!common::stat_field(text, length, field, &at, &size)) continue;
    if (std::strtol(std::string(at, size).c_str(), nullptr, 10) == value) seen(pid);
  }
  ::closedir(proc);
}

}  // namespace

// Field 5 is the process group. For group 500, members {500} give true, while {500, 501}, {501}
// and an empty result give false; an unreadable /proc also counts as empty. A zombie still counts
// as a member until it is reaped.
bool led_alone(pid_t group) {
  int members = 0;
  bool others = false;
  processes_with(5, group, [&](pid_t pid) {
    ++members;
    if (pid != group) others = true;
  });
  return members >= 1 && !others;
}

std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> found;
  // The kernel lists each thread's children; the holder makes its children
  // on its only thread. Without that list, every process's parent is looked at.
  std::string list = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  sys::Fd file(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<sys::Result<std::string>> text;
  if (file) text = sys::read_all(file.get());
  if (!text || !text->ok()) {
    // Field 4 is the parent's pid.
    processes_with(4, parent, [&](pid_t pid) { found.push_back(pid); });
    return found;
  }
  const char* at = text->value().c_str();
  for (char* end; *at != '\0'; at = end) {
    long pid = std::strtol(at, &end, 10);
    // The list separates pids with spaces: "12 34 " gives 12 and 34, then strtol finds no digits
    // in the last space and leaves end at its start.
    if (end == at) break;
    found.push_back(static_cast<pid_t>(pid));
  }
  return found;
}

// Finds the file behind standard error. A pipe or socket reads like "pipe:[123]", without a
// leading slash, and a removed file ends in " (deleted)"; both give ENOENT, as neither is a usable
// path.
bool output_path(std::string* path, std::string* error) {
  char buffer[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/fd/2", buffer, PATH_MAX);
  if (n < 0) {
    *error = sys::error_text(errno);
    return false;
  }
  // readlink adds no terminating NUL, so the length has to come from its result.
  std::string name(buffer, static_cast<std::size_t>(n));
  const std::string deleted = " (deleted)";
  if (name.empty() || name[0] != '/' ||
      (name.size() >= deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)) {
    *error = sys::error_text(ENOENT);
    return false;
  }
  *path = std::move(name);
  return true;
}

// Swaps the two names in one atomic step, so neither is ever absent. Both must exist on the same
// filesystem; failure gives -1 with errno set.
long exchange(const char* a, const char* b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

}  // namespace kernel
