/*
 * Runs posted tasks, due timers, sources and the before-wait hooks in that order on each turn,
 * then sleeps in poll until a descriptor, a timer or a post ends the wait. Only the posted queue
 * is under the mutex; timers and sources are touched without it, so they belong to the loop's
 * thread.
 */
#include "loop.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tactilo {

MainLoop::MainLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void MainLoop::after(double seconds, std::function<void()> task) {
  auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  timers_.emplace(Clock::now() + delay, std::move(task));
}

void MainLoop::watch(std::function<int()> fd, std::function<void(bool)> onReadable) {
  sources_.push_back(Source{std::move(fd), std::move(onReadable)});
}

void MainLoop::runPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // The swap lets tasks run without the lock, so a task may post again; what it posts runs on
    // the next turn.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

void MainLoop::runDue() {
  for (;;) {
    auto first = timers_.begin();
    if (first == timers_.end() || first->first > Clock::now()) return;
    auto task = std::move(first->second);
    // Taken out before it runs, since the task may add timers itself.
    timers_.erase(first);
    task();
  }
}

void MainLoop::run() {
  for (;;) {
    runPosted();
    runDue();
    // A descriptor that is not the one waited for is new: read it.
    for (auto& source : sources_) source.onReadable(source.readable || source.fd() != source.polled);
    for (auto& hook : beforeWait_) hook();

    fds_.assign(1, {wake_, POLLIN, 0});
    for (auto& source : sources_) {
      source.polled = source.fd();
      source.readable = false;
      fds_.push_back({source.polled, POLLIN, 0});
    }
    int timeout = -1;
    if (!timers_.empty()) {
      // Rounded up: 0.4 ms left waits 1 ms, where 0 would spin until the timer is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    {
      std::lock_guard lock(mutex_);
      if (!posted_.empty()) timeout = 0;
    }
    if (::poll(fds_.data(), fds_.size(), timeout) <= 0) continue;
    // Slot 0 is the wake descriptor, so source i sits at i + 1.
    for (size_t i = 0; i < sources_.size(); ++i) sources_[i].readable = fds_[i + 1].revents != 0;
    if (fds_[0].revents & POLLIN) {
      uint64_t count;
      while (::read(wake_, &count, sizeof count) > 0) {
      }
    }
  }
}

}  // namespace tactilo
