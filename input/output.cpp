#include "output.h"

#include <cerrno>
#include <thread>
#include <unistd.h>

namespace tactilo {

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

OutputWriter& OutputWriter::shared() {
  // Never freed: the writing thread may outlive every caller.
  static OutputWriter* writer = new OutputWriter(STDOUT_FILENO);
  return *writer;
}

OutputWriter::OutputWriter(int fd) : fd_(fd) {
  std::thread([this] { writeLoop(); }).detach();
}

void OutputWriter::emit(const OutputMessage& message) {
  auto bytes = encodeMessage(message);
  if (!bytes) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(*bytes));
  }
  changed_.notify_all();
}

void OutputWriter::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
}

void OutputWriter::writeLoop() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty(); });
      line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
    }
    // Once the host has closed its end, lines are dropped: nobody reads them.
    if (!broken_ && !writeAll(fd_, line)) broken_ = true;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace tactilo
