/*
 * Bounds a diagnostic log file and routes lines into it. `install` opens the file behind
 * descriptor 2 as the process's one sink and registers the fault hook; `message` and
 * `Capture::drain` then append to that sink under `sink_lock`, and each append trims the file
 * while holding a flock on the companion ".writing" file. Before a sink exists, `message` writes
 * straight to descriptor 2 and `Capture::open` makes no pipe. A failed append is reported to the
 * system log instead of the caller.
 */
#include "posix/output.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "linux/events.h"
#include "linux/kernel.h"

namespace output {
namespace {

// Guards `sink` and its appends between threads. The flock cannot do this, since it belongs to the
// open file description that all threads here share.
std::mutex sink_lock;
Sink* sink = nullptr;

int retry_flock(int fd, int operation) {
  while (::flock(fd, operation) < 0) {
    if (errno != EINTR) return sys::error_number();
  }
  return 0;
}

// The text goes in as an argument, never as the format, so a '%' in it is printed literally.
void to_system_log(const std::string& text) {
  ::syslog(LOG_ERR, "%.*s", static_cast<int>(text.size()), text.c_str());
}

// Moves a descriptor that landed on 0, 1 or 2 above them: the diagnostic
// output is opened before start-up puts /dev/null on the closed ones, and what
// stands there is what the logic and its executions inherit.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 up. If it fails, `moved` is -1 and its
  // errno is kept across the close for the caller's message.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Goes to the system log because callers hold `sink_lock`; reporting through `message` would lock
// it again.
void lost(int error) { to_system_log("custorel: diagnostic output could not be written: " + sys::error_text(error)); }

FaultHook fault_hook_now = nullptr;

[[noreturn]] void on_terminate() {
  // The hook may not return: the rescue's hook can replace the process image.
  if (fault_hook_now) fault_hook_now();
  std::abort();
}

// An internal fault is written to the sink when its lock is free at once, and
// to the system log otherwise: the fault may have been raised with it held.
void write_fault() {
  std::string text = "custorel: internal fault";
  // Null when std::terminate was called without an active exception; the line then carries no
  // detail.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
    }
  }
  text += '\n';
  // Stands as the result when the try-lock fails, so the fault text still reaches the system log.
  int error = EWOULDBLOCK;
  if (sink_lock.try_lock()) {
    error = sink ? sink->try_append(text) : EIO;
    sink_lock.unlock();
  }
  if (error) to_system_log("custorel: diagnostic output could not be written: " + text.substr(0, text.size() - 1));
}

}  // namespace

int Sink::append(std::string_view bytes) {
  if (int error = retry_flock(lock_.get(), LOCK_EX)) return error;
  return append_locked(bytes);
}

int Sink::try_append(std::string_view bytes) {
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) < 0) return sys::error_number();
  return append_locked(bytes);
}

// Expects the flock to be held and releases it on success and failure alike.
int Sink::append_locked(std::string_view bytes) {
  int error = 0;
  struct stat facts;
  if (::fstat(file_.get(), &facts) < 0) {
    error = sys::error_number();
  } else {
    std::uint64_t size = static_cast<std::uint64_t>(facts.st_size);
    // An oversized write keeps only its tail. This also ensures `n` <= `limit_`, so `limit_ - n`
    // below cannot wrap.
    if (bytes.size() > limit_) bytes.remove_prefix(bytes.size() - static_cast<std::size_t>(limit_));
    std::uint64_t n = bytes.size();
    // With a limit of 100, a size of 90 and 30 new bytes, 90 > 70, so the last 70 bytes are read
    // from offset 20, the file is emptied, and 70 + 30 bytes are written back.
    if (size > limit_ - n) {
      std::uint64_t keep = std::min(size, limit_ - n);
      std::vector<char> kept(static_cast<std::size_t>(keep));
      std::size_t got = 0;
      while (got < kept.size() && !error) {
        ssize_t r = ::pread(file_.get(), kept.data() + got, kept.size() - got, static_cast<off_t>(size - keep + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error = sys::error_number();
        else if (r == 0) error = EIO;  // the file ended early
        else got += static_cast<std::size_t>(r);
      }
      // The file is opened with O_APPEND, so writes after the truncation start at offset 0 without
      // a seek.
      if (!error && ::ftruncate(file_.get(), 0) < 0) error = sys::error_number();
      if (!error) error = sys::write_all(file_.get(), kept.data(), kept.size());
    }
    if (!error) error = sys::write_all(file_.get(), bytes.data(), bytes.size());
  }
  // An unlock failure is reported only if nothing failed earlier.
  if (::flock(lock_.get(), LOCK_UN) < 0 && !error) error = sys::error_number();
  return error;
}

std::optional<std::uint64_t> parse_limit(std::string_view text) {
  std::uint64_t value = 0;
  if (!sys::parse_decimal(text, &value) || value == 0) return std::nullopt;
  return value;
}

std::optional<Sink> open_sink(const std::string& path, int expected_fd, std::uint64_t limit, std::string* message) {
  sys::Fd file(above_standard(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)));
  if (!file) {
    *message = "the diagnostic output file could not be opened: " + sys::error_text(errno);
    return std::nullopt;
  }
  struct stat opened, expected;
  if (::fstat(file.get(), &opened) < 0) {
    *message = sys::error_text(errno);
    return std::nullopt;
  }
  if (!S_ISREG(opened.st_mode)) {
    *message = "the diagnostic output is not a regular file";
    return std::nullopt;
  }
  // Device and inode identify the file itself, so a rename or replacement at `path` is noticed.
  if (::fstat(expected_fd, &expected) < 0 || expected.st_dev != opened.st_dev || expected.st_ino != opened.st_ino) {
    *message = "the diagnostic output file could not be opened: " + path + " is no longer the file of descriptor " +
               std::to_string(expected_fd);
    return std::nullopt;
  }
  std::string lock_path = path + ".writing";
  sys::Fd lock(above_standard(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)));
  if (!lock) {
    *message = "the diagnostic writer could not be held: " + sys::error_text(errno);
    return std::nullopt;
  }
  Sink made(limit, std::move(lock), std::move(file));
  // An empty append adds nothing but trims a file that is already over the limit.
  if (int error = made.append({})) {
    *message = "the diagnostic output could not be bounded: " + sys::error_text(error);
    return std::nullopt;
  }
  return made;
}

std::optional<std::string> install() {
  const char* value = std::getenv("EXECUTION_OUTPUT_LIMIT");
  if (value == nullptr) return std::nullopt;
  std::optional<std::uint64_t> limit = parse_limit(value);
  if (!limit) return "EXECUTION_OUTPUT_LIMIT must name a positive byte limit";
  std::string path, error;
  if (!kernel::output_path(&path, &error)) return "the diagnostic output file could not be named: " + error;
  std::string message;
  std::optional<Sink> made = open_sink(path, 2, *limit, &message);
  if (!made) return message;
  std::lock_guard<std::mutex> guard(sink_lock);
  if (sink != nullptr) return "the diagnostic output was already installed";
  sink = new Sink(std::move(*made));  // lives as long as the process
  set_fault_hook(write_fault);
  return std::nullopt;
}

FaultHook fault_hook() { return fault_hook_now; }

// Replaces the current hook without chaining. Code that wants both, as `rescue::arm` does, must
// read `fault_hook` first and call the old one itself; `install` therefore has to come before
// arming.
void set_fault_hook(FaultHook hook) {
  fault_hook_now = hook;
  std::set_terminate(on_terminate);
}

bool installed() {
  std::lock_guard<std::mutex> guard(sink_lock);
  return sink != nullptr;
}

void message(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(sink_lock);
  if (sink == nullptr) {
    (void)sys::write_all(2, line.data(), line.size());
    return;
  }
  if (int error = sink->append(line)) lost(error);
}

std::optional<std::string> Capture::open(Queue& queue, std::optional<Capture>* capture) {
  if (!installed()) return std::nullopt;
  Capture made;
  if (int error = sys::pipe(&made.read_, &made.write_)) return sys::errno_message("diagnostic pipe", error);
  if (int error = sys::set_nonblocking(made.read_.get())) return sys::errno_message("diagnostic pipe readiness", error);
  if (int error = queue.watch_read(made.read_.get())) return sys::errno_message("diagnostic pipe interest", error);
  // Filled only once every step has succeeded; on an error, or without a sink, the caller's value
  // stays untouched.
  capture->emplace(std::move(made));
  return std::nullopt;
}

void Capture::drain(bool all) {
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(read_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Covers end of file as well as EAGAIN from the empty non-blocking pipe.
    if (n <= 0) return;
    {
      // Taken per chunk, so lines from `message` may land between two chunks.
      std::lock_guard<std::mutex> guard(sink_lock);
      if (sink != nullptr) {
        if (int error = sink->append({chunk, static_cast<std::size_t>(n)})) lost(error);
      }
    }
    if (!all) return;
  }
}

}  // namespace output
