// The blocking command queue of each worker: the main thread pushes, the
// worker takes; closing drops whatever is still queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace engine {

template <typename T>
class Inbox {
 public:
  void push(T item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      items_.push_back(std::move(item));
    }
    condition_.notify_one();
  }

  // Nothing once the inbox is closed, even with commands still queued.
  std::optional<T> take() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      if (closed_) return std::nullopt;
      if (!items_.empty()) {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
      }
      condition_.wait(hold);
    }
  }

  void close() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
    }
    condition_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace engine
