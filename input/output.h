// The only writer of standard output: lines leave whole, in the order of the
// emit calls, from one thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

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

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool broken_ = false;
};

}  // namespace tactilo
