#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace fundamel::linux_layer {
namespace {

bool parse_number(const char* begin, std::size_t size, long long* value) {
  if (size == 0 || size > 19) return false;
  std::size_t i = 0;
  bool negative = begin[0] == '-';
  if (negative) ++i;
  if (i == size) return false;
  long long number = 0;
  for (; i < size; ++i) {
    if (begin[i] < '0' || begin[i] > '9') return false;
    number = number * 10 + (begin[i] - '0');
  }
  *value = negative ? -number : number;
  return true;
}

bool field(const char* text, std::size_t length, int number, long long* value) {
  const char* begin = nullptr;
  std::size_t size = 0;
  return common::stat_field(text, length, number, &begin, &size) && parse_number(begin, size, value);
}

RecordRead failed(int error) {
  RecordRead read;
  if (error == ESRCH) {
    read.outcome = RecordRead::Outcome::Gone;
  } else {
    read.outcome = RecordRead::Outcome::Failed;
    read.error = error > 0 ? error : EIO;
  }
  return read;
}

RecordRead read_at(int dir, pid_t pid) {
  char text[1024];
  std::size_t length = 0;
  if (int error = common::read_proc_file(dir, "stat", text, sizeof text, &length)) return failed(error);
  RecordRead read;
  read.outcome = RecordRead::Outcome::Malformed;
  const char* space = static_cast<const char*>(std::memchr(text, ' ', length));
  long long own = 0, parent = 0, group = 0, threads = 0;
  if (space == nullptr || !parse_number(text, static_cast<std::size_t>(space - text), &own) || own != pid) return read;
  const char* state = nullptr;
  std::size_t state_size = 0;
  if (!common::stat_field(text, length, 3, &state, &state_size) || state_size != 1) return read;
  if (!field(text, length, 4, &parent) || !field(text, length, 5, &group) || !field(text, length, 20, &threads))
    return read;
  if (common::birth_from_stat(text, length, &read.record.birth) != 0) return read;
  read.outcome = RecordRead::Outcome::Record;
  read.record.pid = pid;
  read.record.parent = static_cast<pid_t>(parent);
  read.record.group = static_cast<pid_t>(group);
  // The state is the leading thread's: a process whose main thread has ended
  // reads 'Z' while its other threads still run.
  read.record.zombie = state[0] == 'Z' && threads <= 1;
  return read;
}

}  // namespace

RecordRead read_record(pid_t pid, Proc proc) {
  int dir = -1;
  if (int error = common::open_process_dir(proc.root, pid, &dir)) return failed(error);
  RecordRead read = read_at(dir, pid);
  ::close(dir);
  return read;
}

RecordRead read_listed_record(int root_fd, pid_t pid) {
  int dir = -1;
  if (int error = common::open_listed_process_dir(root_fd, pid, &dir)) return failed(error);
  RecordRead read = read_at(dir, pid);
  ::close(dir);
  return read;
}

ProcessList::ProcessList(Proc proc) {
  dir_ = ::opendir(proc.root);
  if (dir_ == nullptr) error_ = errno;
}

ProcessList::~ProcessList() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

int ProcessList::fd() const { return dir_ != nullptr ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

pid_t ProcessList::next() {
  if (dir_ == nullptr) return 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      error_ = errno;
      return 0;
    }
    long long pid = 0;
    if (parse_number(entry->d_name, std::strlen(entry->d_name), &pid) && pid > 0) return static_cast<pid_t>(pid);
  }
}

}  // namespace fundamel::linux_layer
