#include "output.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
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
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    socket_ = S_ISSOCK(st.st_mode);
    // A new opening of the pipe has a status of its own, so the host's end
    // and anyone else sharing ours keep theirs.
    if (S_ISFIFO(st.st_mode))
      nonBlocking_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  std::thread([this] { writeLoop(); }).detach();
}

ssize_t OutputWriter::writeNow(std::string_view bytes) {
  if (socket_) return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (nonBlocking_ >= 0) return ::write(nonBlocking_, bytes.data(), bytes.size());
  errno = EAGAIN;
  return -1;
}

void OutputWriter::emit(const OutputMessage& message) {
  auto bytes = encodeMessage(message);
  if (!bytes) return;
  {
    std::lock_guard lock(mutex_);
    std::string_view rest = *bytes;
    // Straight out when nothing is before it: no hand-over to the thread.
    if (queue_.empty() && !writing_ && !broken_) {
      ssize_t n;
      do n = writeNow(rest);
      while (n < 0 && errno == EINTR);
      if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
      if (rest.empty()) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        broken_ = true;
        return;
      }
    }
    if (rest.size() == bytes->size())
      queue_.push_back(std::move(*bytes));
    else
      queue_.emplace_back(rest);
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
    bool broken;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty(); });
      line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      broken = broken_;
    }
    // Once the host has closed its end, lines are dropped: nobody reads them.
    bool failed = !broken && !writeAll(fd_, line);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (failed) broken_ = true;
    }
    changed_.notify_all();
  }
}

}  // namespace tactilo
