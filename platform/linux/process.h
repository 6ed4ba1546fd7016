// The process record read: what the kernel's process table says of one pid,
// through one directory descriptor of /proc/PID so that a reaped and reused
// pid is never read as the old process.
#pragma once

#include "../../common/birth.h"

#include <sys/types.h>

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

}  // namespace fundamel::linux_layer
