// The process record read: what the kernel's process table says of one pid,
// through one directory descriptor of /proc/PID so that a reaped and reused
// pid is never read as the old process. Everything else read of the process
// goes through the same descriptor.
#pragma once

#include "../../common/birth.h"
#include "../refusal.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fundamel::linux_layer {

// The folder that process files are read from: /proc, or a tree laid out
// like it that tests point the readers at.
struct Proc {
  const char* root = "/proc";
};

struct ProcessRecord {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  bool zombie = false;  // ended, not yet reaped: no thread of it runs
  common::Birth birth;  // since boot
  std::uint32_t terminal = 0;  // the controlling terminal as the kernel encodes its device; 0 for none
  // CPU time in clock ticks: the process's own user and system time, then
  // that of its reaped children.
  std::uint64_t user = 0, system = 0, children_user = 0, children_system = 0;
};

struct RecordRead {
  enum class Outcome { Record, Gone, Malformed, Failed };
  Outcome outcome = Outcome::Failed;
  int error = 0;  // the error number of Failed
  ProcessRecord record;
};

RecordRead read_record(pid_t pid, Proc proc = {});

// The record of a pid that listing ROOT_FD named: its stat file alone.
RecordRead read_listed_record(int root_fd, pid_t pid);

// The record through a directory that open_process_dir gave.
RecordRead read_record_at(int dir_fd, pid_t pid);

// Calls visit(record read) for every process listed in /proc, until visit
// answers false. Returns 0 or the error number of listing /proc.
template <class Visit>
int each_process(Visit&& visit, Proc proc = {});

// The pids of /proc, one at a time; 0 at the end.
class ProcessList {
 public:
  explicit ProcessList(Proc proc = {});
  ~ProcessList();
  ProcessList(const ProcessList&) = delete;
  ProcessList& operator=(const ProcessList&) = delete;
  int error() const { return error_; }
  int fd() const;
  pid_t next();

 private:
  void* dir_ = nullptr;
  int error_ = 0;
};

template <class Visit>
int each_process(Visit&& visit, Proc proc) {
  ProcessList list(proc);
  if (list.error() != 0) return list.error();
  while (pid_t pid = list.next())
    if (!visit(read_listed_record(list.fd(), pid))) break;
  return list.error();
}

// Which processes a selection visits.
enum class Selection : std::uint32_t { All = 0, Listed = 1, Terminal = 2 };

// Calls visit(record, directory) for each selected process, in /proc's order
// (All, Terminal) or the list's (Listed), until visit answers false. The
// directory is the process's own, open while visit runs. Processes that end
// during the scan, and listed pids that name no process, are left out; any
// other failure to read one ends the selection. A Terminal selection names a
// character device by its path; anything else at the path is Invalid.
using Visit = std::function<bool(const ProcessRecord&, int dir_fd)>;
Status select(Selection selection, const std::int32_t* pids, std::size_t count, const char* terminal,
              const Visit& visit, Proc proc = {});

// Readers of one field through the process's directory: 0 or an error
// number (ESRCH once the process is gone).

// The argument vector of /proc/PID/cmdline, each without its NUL, of at most
// the first sysconf(_SC_ARG_MAX) bytes (the last argument cut there); the
// views point into a buffer of the calling thread, valid until its next call.
// A process without arguments (a kernel thread, a zombie) gives EINVAL.
int read_arguments(int dir_fd, std::vector<std::string_view>* arguments);

// The text of a link below the directory ("exe", "cwd"), as the kernel
// writes it (" (deleted)" included).
int read_link(int dir_fd, const char* name, std::string* text);

// Decimal digits alone, within 64 bits.
bool parse_count(std::string_view text, std::uint64_t* value);

// Reads the whole file NAME below DIR_FD into BUFFER (never shrunk, grown as
// needed) and gives its length; ENOENT reads as ESRCH.
int read_whole(int dir_fd, const char* name, std::vector<char>* buffer, std::size_t* length);

// read_whole's reading of an open descriptor, which it closes.
int read_to_end(int fd, std::vector<char>* buffer, std::size_t* length);

// Calls entry(name) for each entry of the folder NAME below DIR_FD, "." and
// ".." among them; LISTING, when given, gets the descriptor the listing holds
// open meanwhile. 0 or an error number; ENOENT reads as ESRCH.
int each_entry(int dir_fd, const char* name, const std::function<void(const char*)>& entry, int* listing = nullptr);

// The number of open descriptors: the entries of /proc/PID/fd.
int count_descriptors(int dir_fd, pid_t pid, std::int64_t* count);

}  // namespace fundamel::linux_layer
