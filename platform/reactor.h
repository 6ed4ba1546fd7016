// Readiness reactors: one worker thread per reactor waits for armed
// descriptors, queues readiness pairs and calls the logic's callback once
// until the logic's next take.
#pragma once

#include "linux/readiness.h"
#include "refusal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <deque>

namespace fundamel::reactor {

// What the handle and the worker share; freed when both have let go.
struct Shared {
  explicit Shared(void (*callback)()) : callback(callback) {}
  ~Shared();

  void (*const callback)();
  // The reactor's lock: it guards the queue, the poisoned mark and the
  // table of armed interests inside events.
  readiness::Lock mutex;
  std::deque<readiness::Pair> queue;  // oldest first; a take from the front moves nothing
  bool poisoned = false;
  readiness::Queue events{mutex};
  std::atomic<int> failure{0};  // the error number that stopped the worker
  std::atomic<bool> notified{false};
  std::atomic<bool> retired{false};
  std::atomic<bool> running{true};
  std::atomic<bool> panicked{false};
};

class Reactor {
 public:
  static Status open(void (*callback)(), Reactor** reactor);

  Status arm(int fd, std::uint64_t token, bool read, bool write);
  Status take(std::uint64_t* buffer, std::size_t words, std::int32_t* count);
  // Retires and joins: *done is false while the worker runs or a callback
  // waits for its take.
  Status finish(bool* done);
  bool closed() const { return !joinable_; }
  Status failure() const;

 private:
  std::shared_ptr<Shared> shared_;
  pthread_t worker_{};
  bool joinable_ = false;
};

// Removes FD from every open reactor; fundamel_fd_close calls it because an
// epoll registration, unlike a kqueue one, outlives close() while another
// descriptor of the same file is open.
void forget(int fd);

}  // namespace fundamel::reactor
