// The only writer of standard output: lines leave whole, in the order of the
// emit calls. A line that finds nothing queued before it is written at once
// by the emitting thread when the descriptor takes it without waiting; the
// rest is written by a thread of the writer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "protocol.h"

namespace tactilo {

// All of `bytes` to `fd`, again after an interruption; false once the
// descriptor refuses them.
bool writeAll(int fd, std::string_view bytes);

class OutputWriter {
 public:
  static OutputWriter& shared();

  explicit OutputWriter(int fd);
  // Encodes on the calling thread and queues the write; never blocks on it.
  void emit(const OutputMessage& message);
  // Waits, at most `limit`, until every queued line is written (or dropped
  // because the host closed its end).
  void drain(std::chrono::milliseconds limit);

 private:
  void writeLoop();
  // Writes what `fd_` takes of `bytes` now without waiting: the count, or
  // -1 with errno set.
  ssize_t writeNow(std::string_view bytes);

  int fd_;
  // How `fd_` is written without waiting: a socket by a flag of the call,
  // a pipe through a second opening of its own that does not block.
  bool socket_ = false;
  int nonBlocking_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool broken_ = false;
};

}  // namespace tactilo
