// The holder's diagnostic output. With EXECUTION_OUTPUT_LIMIT set, the file
// behind descriptor 2 is kept to its last that many bytes, for the holder's
// own lines and for everything the logic writes (through the diagnostic pipe);
// a lock file beside it serialises the trimming of every holder that shares it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys.h"

class Queue;

namespace output {

class Sink {
 public:
  Sink(std::uint64_t limit, sys::Fd lock, sys::Fd file) : limit_(limit), lock_(std::move(lock)), file_(std::move(file)) {}

  // Appends under the lock, keeping the file within the limit and ending with
  // the newest bytes. Gives 0 or an error number.
  int append(std::string_view bytes);
  // The same, but gives EWOULDBLOCK instead of waiting for the lock.
  int try_append(std::string_view bytes);

 private:
  int append_locked(std::string_view bytes);

  std::uint64_t limit_;
  sys::Fd lock_;
  sys::Fd file_;
};

// Parses the variable's value: decimal, an optional leading '+', no blanks,
// fits in 64 bits, not 0.
std::optional<std::uint64_t> parse_limit(std::string_view text);

// Opens the output file at PATH, refusing a file that is not the one open on
// descriptor EXPECTED_FD (another file can stand at the name by now), and its
// lock file, which is never followed through a symbolic link. Gives the sink or
// a message.
std::optional<Sink> open_sink(const std::string& path, int expected_fd, std::uint64_t limit, std::string* message);

// Reads the variable and installs the process's sink; gives a message on a
// configuration error. Without the variable nothing is installed.
std::optional<std::string> install();

bool installed();

// What an internal fault (std::terminate) runs before the process aborts:
// with a sink installed, the fault's description goes to it. None at first.
using FaultHook = void (*)();
FaultHook fault_hook();
void set_fault_hook(FaultHook hook);

// One diagnostic line; never fails towards the caller.
void message(std::string_view text);

// The diagnostic pipe: the logic's descriptors 1 and 2 write into it, and the
// holder drains it into the sink.
class Capture {
 public:
  // No capture without a sink; a message on failure.
  static std::optional<std::string> open(Queue& queue, std::optional<Capture>* capture);

  int read_fd() const { return read_.get(); }
  int write_fd() const { return write_.get(); }
  // One 4096-byte chunk, or until the pipe is empty when ALL.
  void drain(bool all);

 private:
  sys::Fd read_;
  sys::Fd write_;
};

}  // namespace output
