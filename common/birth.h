// Process birth and identity on Linux, compiled into every deliverable that
// needs it (never a library of its own).
//
// A birth is the process's start time in seconds and microseconds since boot,
// from field 22 of /proc/PID/stat. It is boot-relative on purpose: stepping the
// wall clock never makes an identity check go stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace common {

struct Birth {
  std::uint64_t seconds = 0;
  std::uint64_t micros = 0;
  friend bool operator==(const Birth&, const Birth&) = default;
};

// Opens /proc/PID as a directory (close-on-exec) so that every later read names
// the same process even if the pid is reaped and reused meanwhile. Returns 0 and
// the descriptor, or an error number: ESRCH when there is no such process or PID
// is a thread that is not a thread-group leader.
int open_process_dir(pid_t pid, int* dir_fd);

// open_process_dir below ROOT, a folder laid out like /proc (a test's own tree).
int open_process_dir(const char* root, pid_t pid, int* dir_fd);

// Opens the directory of a pid that listing ROOT_FD (an opened /proc) named.
// A listing names processes only, so the check against other threads, which
// costs a read of the status file, is left out.
int open_listed_process_dir(int root_fd, pid_t pid, int* dir_fd);

// Reads the birth through a directory opened by open_process_dir. Returns 0 or an
// error number (ESRCH once the process is gone).
int birth_at(int dir_fd, Birth* birth);

// The birth from a /proc/PID/stat text already read. Returns 0, or EIO when
// the text has no birth field.
int birth_from_stat(const char* text, std::size_t length, Birth* birth);

// The birth from field 22 of a stat text already split (clock ticks since
// boot). Returns 0, or EIO when the field is no count.
int birth_from_ticks(const char* field, std::size_t size, Birth* birth);

// open_process_dir, birth_at and close in one step.
int birth_of(pid_t pid, Birth* birth);

// birth_of for a pid that names a process, never one of its other threads,
// such as the caller's own child: without the thread check, whose read of
// /proc/PID/status costs more than the birth itself.
int birth_of_child(pid_t pid, Birth* birth);

// Reads a whole file below DIR_FD (e.g. "stat") into OUT, at most LIMIT bytes.
// Returns 0 or an error number; ENOENT and ESRCH both read as ESRCH.
int read_proc_file(int dir_fd, const char* name, char* out, std::size_t limit, std::size_t* length);

// Splits a /proc/PID/stat text after the last ')' and returns the field with the
// 1-based number FIELD (3 is the state); false when the text has no such field.
bool stat_field(const char* text, std::size_t length, int field, const char** begin, std::size_t* size);

// stat_field for the fields 3 to LAST in one pass: FIELDS[N] is field N
// (FIELDS holds LAST + 1 views, the first three left alone).
bool stat_fields(const char* text, std::size_t length, int last, std::string_view* fields);

}  // namespace common
