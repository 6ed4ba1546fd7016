/*
 * Turns the files under a proc root into process records and raw texts. A selection walks the
 * root's listing or a list of pids, opens each process's folder once and reads its stat file
 * through that descriptor. The visitor gets the same descriptor, so whatever it reads next is
 * still of that process, even if the pid is reused. The walk closes the descriptor when the
 * visitor returns, so a visitor must neither close nor keep it. Processes that end meanwhile are
 * skipped; another error ends the walk, with earlier visits already made.
 */
#include "process.h"

#include "../../common/lossy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fundamel::linux_layer {
namespace {

bool parse_number(const char* begin, std::size_t size, long long* value) {
  if (size == 0 || size > 19) return false;
  std::size_t i = 0;
  bool negative = begin[0] == '-';
  if (negative) ++i;
  // A lone "-" ends here: one character, all of it sign, leaves no digits to read.
  if (i == size) return false;
  long long number = 0;
  for (; i < size; ++i) {
    if (begin[i] < '0' || begin[i] > '9') return false;
    number = number * 10 + (begin[i] - '0');
  }
  *value = negative ? -number : number;
  return true;
}

// The fields of a stat text up to the birth (22), by their 1-based number.
constexpr int LAST_FIELD = 22;
bool split_stat(const char* text, std::size_t length, std::string_view fields[LAST_FIELD + 1]) {
  if (!common::stat_fields(text, length, LAST_FIELD, fields)) return false;
  // The pid is the text before the first blank, no number unless that blank
  // comes before the name.
  const std::string_view whole(text, length);
  fields[1] = whole.substr(0, whole.find(' '));
  return true;
}

// A process folder's files vanish with the process: ENOENT reads as gone.
int gone_or(int error) { return error == ENOENT ? ESRCH : error; }

// ESRCH becomes Gone, which the walks skip. Anything else is Failed with a positive error number:
// a code of 0 or below is replaced by EIO.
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

RecordRead parse_record(const char* text, std::size_t length, pid_t pid) {
  RecordRead read;
  // Set first, so that each early return below reports a malformed record. Some fields may be
  // filled by then, so the record counts only when the outcome is Record.
  read.outcome = RecordRead::Outcome::Malformed;
  std::string_view fields[LAST_FIELD + 1];
  if (!split_stat(text, length, fields)) return read;
  long long own = 0, parent = 0, group = 0, terminal = 0, threads = 0;
  auto number = [&](int field, long long* value) { return parse_number(fields[field].data(), fields[field].size(), value); };
  // The text must name the pid that was asked for, and the state must be a single letter, since
  // its first character is read below.
  if (!number(1, &own) || own != pid || fields[3].size() != 1) return read;
  if (!number(4, &parent) || !number(5, &group) || !number(7, &terminal) || !number(20, &threads)) return read;
  ProcessRecord& record = read.record;
  if (!parse_count(fields[14], &record.user) || !parse_count(fields[15], &record.system) ||
      !parse_count(fields[16], &record.children_user) || !parse_count(fields[17], &record.children_system))
    return read;
  if (common::birth_from_ticks(fields[22].data(), fields[22].size(), &record.birth) != 0) return read;
  read.outcome = RecordRead::Outcome::Record;
  record.pid = pid;
  record.parent = static_cast<pid_t>(parent);
  record.group = static_cast<pid_t>(group);
  // Field 7 is parsed as a signed number; the cast wraps it modulo 2^32 so that it compares equal
  // to the unsigned result of terminal_number.
  record.terminal = static_cast<std::uint32_t>(terminal);
  // The state is the leading thread's: a process whose main thread has ended
  // reads 'Z' while its other threads still run.
  record.zombie = fields[3][0] == 'Z' && threads <= 1;
  return read;
}

// The device number of a terminal as field 7 of the stat file encodes it.
std::uint32_t terminal_number(dev_t device) {
  const unsigned major_number = major(device), minor_number = minor(device);
  // The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest of the
  // minor at bit 20. Device 136:5 gives 34821; device 136:300 gives 44 + 34816 + 1048576 =
  // 1083436.
  return (minor_number & 0xffu) | (major_number << 8) | ((minor_number & ~0xffu) << 12);
}

Status entry_failure(pid_t pid, int error) {
  return Refusal::failed("reading pid " + std::to_string(pid) + ": " + system_message(error));
}

// Reads the record through DIR, hands it to VISIT when KEEP takes it, and
// closes DIR. A process gone meanwhile is passed over.
template <class Keep>
Status visit_at(int dir, pid_t pid, const Visit& visit, Keep keep, bool* more) {
  const RecordRead read = read_record_at(dir, pid);
  Status status;
  switch (read.outcome) {
    case RecordRead::Outcome::Gone:
      break;
    case RecordRead::Outcome::Failed:
      status = entry_failure(pid, read.error);
      break;
    case RecordRead::Outcome::Malformed:
      status = entry_failure(pid, EBADMSG);
      break;
    case RecordRead::Outcome::Record:
      // Only a visit changes more. A record that is gone or not kept leaves it as it was, so the
      // walk goes on.
      if (keep(read.record)) *more = visit(read.record, dir);
      break;
  }
  ::close(dir);
  return status;
}

// Visits every listed process whose record KEEP takes.
template <class Keep>
Status each_listed(Proc proc, const Visit& visit, Keep keep) {
  ProcessList list(proc);
  bool more = true;
  // Once a visitor returns false, next is not called again; the list's error is still 0 then, and
  // the early stop counts as success.
  while (pid_t pid = more ? list.next() : 0) {
    int dir = -1;
    const int error = common::open_listed_process_dir(list.fd(), pid, &dir);
    if (error == ESRCH) continue;
    if (error != 0) return entry_failure(pid, error);
    if (auto refusal = visit_at(dir, pid, visit, keep, &more)) return refusal;
  }
  // Reports a listing that broke off and also a root that could not be opened, since next returns
  // 0 in both cases.
  if (list.error() != 0) return Refusal::failed(system_message("reading the process table", list.error()));
  return std::nullopt;
}

// Visits in the order of the list, so a pid given twice is visited twice. Pids without a process
// are passed over without a word to the caller.
Status each_of_list(Proc proc, const std::int32_t* pids, std::size_t count, const Visit& visit) {
  bool more = true;
  for (std::size_t i = 0; i < count && more; ++i) {
    int dir = -1;
    const int error = common::open_process_dir(proc.root, pids[i], &dir);
    if (error == ESRCH) continue;
    if (error != 0) return entry_failure(pids[i], error);
    if (auto refusal = visit_at(dir, pids[i], visit, [](const ProcessRecord&) { return true; }, &more)) return refusal;
  }
  return std::nullopt;
}

std::size_t argument_maximum() {
  static const std::size_t maximum = [] {
    // Asked once per process and then kept. sysconf gives -1 when it has no value, and 1 MiB
    // (1048576 bytes) is used instead.
    const long value = ::sysconf(_SC_ARG_MAX);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{1} << 20;
  }();
  return maximum;
}

}  // namespace

// Leaves dir_fd open for its owner, which lets a visitor read more files of the same process
// afterwards.
RecordRead read_record_at(int dir_fd, pid_t pid) {
  char text[1024];
  std::size_t length = 0;
  if (int error = common::read_proc_file(dir_fd, "stat", text, sizeof text, &length)) return failed(error);
  return parse_record(text, length, pid);
}

RecordRead read_record(pid_t pid, Proc proc) {
  int dir = -1;
  if (int error = common::open_process_dir(proc.root, pid, &dir)) return failed(error);
  RecordRead read = read_record_at(dir, pid);
  ::close(dir);
  return read;
}

// Like read_record, but starts from an open descriptor of the root instead of its path.
RecordRead read_listed_record(int root_fd, pid_t pid) {
  int dir = -1;
  if (int error = common::open_listed_process_dir(root_fd, pid, &dir)) return failed(error);
  RecordRead read = read_record_at(dir, pid);
  ::close(dir);
  return read;
}

ProcessList::ProcessList(Proc proc) {
  dir_ = ::opendir(proc.root);
  // The failure is only noted here: next then returns 0 at once, and the caller learns the reason
  // from error().
  if (dir_ == nullptr) error_ = errno;
}

ProcessList::~ProcessList() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// The descriptor belongs to the directory stream and ends with this object; callers must not close
// it.
int ProcessList::fd() const { return dir_ != nullptr ? ::dirfd(static_cast<DIR*>(dir_)) : -1; }

pid_t ProcessList::next() {
  if (dir_ == nullptr) return 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      error_ = errno;
      return 0;
    }
    long long pid = 0;
    // Names that are no number, such as "self", are passed over. Requiring a pid above 0 keeps 0
    // free as the end mark.
    if (parse_number(entry->d_name, std::strlen(entry->d_name), &pid) && pid > 0) return static_cast<pid_t>(pid);
  }
}

Status select(Selection selection, const std::int32_t* pids, std::size_t count, const char* terminal,
              const Visit& visit, Proc proc) {
  switch (selection) {
    case Selection::All:
      return each_listed(proc, visit, [](const ProcessRecord&) { return true; });
    case Selection::Listed:
      return each_of_list(proc, pids, count, visit);
    // The terminal's work follows the switch. The other two cases return before terminal is
    // touched, so it need not be valid for them.
    case Selection::Terminal:
      break;
  }
  struct stat device {};
  if (::stat(terminal, &device) != 0)
    return Refusal::failed(system_message(("reading terminal " + common::lossy(terminal)).c_str(), errno));
  if (!S_ISCHR(device.st_mode)) return Refusal::invalid(common::lossy(terminal) + " is not a terminal device");
  // Uses the device the node stands for, not the one its file lies on, so two paths to one
  // terminal select the same processes. A character device that controls no process gives no
  // visits and still succeeds.
  const std::uint32_t number = terminal_number(device.st_rdev);
  return each_listed(proc, visit, [number](const ProcessRecord& record) { return record.terminal == number; });
}

bool parse_count(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. After 1844674407370955161 a digit 5 passes
    // and gives 2^64 - 1, while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

int read_whole(int dir_fd, const char* name, std::vector<char>* buffer, std::size_t* length) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return gone_or(errno);
  return read_to_end(fd, buffer, length);
}

// Takes over fd and closes it on every return. The buffer grows but is never cut to the content:
// length alone says how much is valid, and it is written only on success.
int read_to_end(int fd, std::vector<char>* buffer, std::size_t* length) {
  std::size_t total = 0;
  for (;;) {
    // A full buffer must grow before the read, because a read of 0 bytes would return 0 and pass
    // for the end of the file. An empty buffer becomes 4096 bytes, then 8192.
    if (total == buffer->size()) buffer->resize(std::max<std::size_t>(buffer->size() * 2, 4096));
    const ssize_t n = ::read(fd, buffer->data() + total, buffer->size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  *length = total;
  return 0;
}

// The views point into the thread's buffer, so they hold only until the next call on the same
// thread; copy what must last longer.
int read_arguments(int dir_fd, std::vector<std::string_view>* arguments) {
  // Kept by the thread. A process may point its argument area at any memory
  // of its own, so no more than the maximum is read: the rest is cut.
  thread_local std::vector<char> buffer;
  const std::size_t maximum = argument_maximum();
  if (buffer.size() < maximum) buffer.resize(maximum);
  std::size_t length = 0;
  if (int error = common::read_proc_file(dir_fd, "cmdline", buffer.data(), maximum, &length)) return error;
  // An empty file means no arguments, as for a kernel thread or a zombie. The caller's list is
  // left unchanged in this case.
  if (length == 0) return EINVAL;
  arguments->clear();
  // Each argument ends with a NUL; a process that rewrote its arguments may
  // leave the last one without.
  std::string_view rest(buffer.data(), length);
  while (!rest.empty()) {
    // "ls", NUL, "-l", NUL gives two arguments, and two NULs in a row give an empty one between
    // them. Without a closing NUL, the rest of the text is the last argument.
    const std::size_t end = rest.find('\0');
    arguments->push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}

int read_link(int dir_fd, const char* name, std::string* text) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, buffer.data(), buffer.size());
    // ENOENT is passed on unchanged, not turned into ESRCH: the exe link of a living kernel thread
    // gives it too.
    if (n < 0) return errno;
    // readlinkat cuts a long target silently, so a result that fills the buffer may be incomplete.
    // 4095 bytes in 4096 are accepted; 4096 bytes lead to another try with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      text->assign(buffer.data(), static_cast<std::size_t>(n));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The callback receives "." and ".." as well, and each name is valid only during its call.
int each_entry(int dir_fd, const char* name, const std::function<void(const char*)>& entry, int* listing) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return gone_or(errno);
  // fdopendir's fstat of a descriptor folder fails once the process is reaped.
  DIR* list = ::fdopendir(fd);
  if (list == nullptr) {
    const int error = errno;
    ::close(fd);
    return gone_or(error);
  }
  // Handed out before the first entry, so that the callback can already recognize the listing's
  // own descriptor.
  if (listing != nullptr) *listing = fd;
  for (;;) {
    // Cleared in every round, because the callback may have left a value in errno that would look
    // like a readdir failure.
    errno = 0;
    const dirent* found = ::readdir(list);
    if (found == nullptr) break;
    entry(found->d_name);
  }
  // Taken before closedir can change it; it is 0 at a normal end, which gone_or passes through.
  const int error = errno;
  ::closedir(list);
  return gone_or(error);
}

int count_descriptors(int dir_fd, pid_t pid, std::int64_t* count) {
  // Counting this process's own descriptors, the two this count holds open
  // are not among them.
  const bool own = pid == ::getpid();
  int listing = -1;
  std::int64_t number = 0;
  const int error = each_entry(
      dir_fd, "fd",
      [&](const char* name) {
        long long listed = 0;
        // Drops "." and "..", which are no descriptors.
        if (!parse_number(name, std::strlen(name), &listed)) return;
        // With 0, 1 and 2 open, dir_fd 3 and the listing 4, the folder shows five numbers and the
        // count is 3.
        if (own && (listed == dir_fd || listed == listing)) return;
        ++number;
      },
      &listing);
  if (error != 0) return error;
  *count = number;
  return 0;
}

}  // namespace fundamel::linux_layer
