/*
 * Moves readiness from a worker thread to the host through a queue. open starts the worker, arm
 * registers interest, loop waits and appends pairs, and notify calls the callback, after which the
 * host collects with take. The notified flag joins the two sides: it is set with the callback and
 * cleared by take, so events in between bring no further callback. To shut down, finish sets
 * retired, wakes the worker and is called again until it reports done.
 */
#include "reactor.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

namespace fundamel::reactor {
namespace {

// The open reactors of the process, for forget().
struct Registry {
  std::mutex mutex;
  std::vector<Shared*> open;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: workers may outlive static destruction
  return *instance;
}

void notify(Shared& shared) {
  if (!shared.retired.load() && !shared.notified.exchange(true)) shared.callback();
}

void loop(Shared& shared) {
  readiness::Queue::Batch batch;
  readiness::Pair pairs[readiness::Queue::BATCH];
  for (;;) {
    const int error = shared.events.wait(batch);
    if (shared.retired.load()) return;
    if (error != 0) {
      if (error == EINTR) continue;
      // The number is stored before the callback, so the take it brings about can report it.
      shared.failure.store(error > 0 ? error : EIO);
      notify(shared);
      return;
    }
    std::size_t count = 0;
    {
      std::lock_guard lock(shared.mutex);
      count = shared.events.deliver(batch, pairs);
      try {
        shared.queue.insert(shared.queue.end(), pairs, pairs + count);
      } catch (...) {
        // The throw ends the worker: no later pass finds the queue poisoned.
        shared.poisoned = true;
        throw;
      }
    }
    shared.events.rearm(batch);
    if (count > 0) notify(shared);
  }
}

void* run(void* argument) {
  // The worker's own reference keeps Shared alive until this function returns, even if the handle
  // goes first.
  std::unique_ptr<std::shared_ptr<Shared>> own(static_cast<std::shared_ptr<Shared>*>(argument));
  Shared& shared = **own;
  ::pthread_setname_np(::pthread_self(), "execution-react");
  try {
    loop(shared);
  } catch (...) {
    shared.panicked.store(true);
  }
  shared.running.store(false);
  return nullptr;
}

Refusal stopped(int error) { return Refusal::failed("the reactor worker stopped: " + system_message(error)); }

}  // namespace

Shared::~Shared() {
  Registry& all = registry();
  // A reactor leaves the list before its memory goes. forget holds the same lock while it uses the
  // pointers, so this waits for it to finish.
  std::lock_guard lock(all.mutex);
  all.open.erase(std::remove(all.open.begin(), all.open.end(), this), all.open.end());
}

Status Reactor::open(void (*callback)(), Reactor** reactor) {
  auto shared = std::make_shared<Shared>(callback);
  if (int error = shared->events.open()) return Refusal::failed(system_message(error));
  {
    Registry& all = registry();
    std::lock_guard lock(all.mutex);
    all.open.push_back(shared.get());
  }
  auto handle = std::make_unique<Reactor>();
  handle->shared_ = shared;
  auto worker_reference = std::make_unique<std::shared_ptr<Shared>>(shared);
  // The worker takes no signal of the host's: its handlers stay on the host's
  // threads and the wait is never interrupted.
  sigset_t all_signals, previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  // A new thread inherits the mask of its creator, so the block is set before this call and lifted
  // right after it.
  const int error = ::pthread_create(&handle->worker_, nullptr, run, worker_reference.get());
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) return Refusal::failed(system_message(error));
  worker_reference.release();
  handle->joinable_ = true;
  *reactor = handle.release();
  return std::nullopt;
}

Status Reactor::failure() const {
  if (int error = shared_->failure.load()) return stopped(error);
  return std::nullopt;
}

Status Reactor::arm(int fd, std::uint64_t token, bool read, bool write) {
  if (shared_->retired.load()) return Refusal::failed("the reactor is retired");
  // A stopped worker would report nothing for a new interest, so its error is given here.
  if (auto refusal = failure()) return refusal;
  if (!read && !write) return std::nullopt;
  if (int error = shared_->events.arm(fd, token, read, write)) {
    if (error == EBADF) return Refusal{Refusal::Kind::BadDescriptor, {}};
    return Refusal::failed(system_message(error));
  }
  return std::nullopt;
}

Status Reactor::take(std::uint64_t* buffer, std::size_t words, std::int32_t* count) {
  // Cleared before the queue is read: a pair queued meanwhile brings a new
  // callback, which may find nothing left.
  shared_->notified.store(false);
  std::lock_guard lock(shared_->mutex);
  if (shared_->poisoned) return Refusal::failed("the reactor queue was poisoned");
  auto& queue = shared_->queue;
  // A pair takes two words: with 5 words and 7 pairs queued, 2 pairs go out and 5 stay. take
  // raises no callback for the rest, so a caller repeats it until the count is 0.
  const std::size_t k = std::min(words / 2, queue.size());
  for (std::size_t i = 0; i < k; ++i) {
    buffer[2 * i] = queue[i].token;
    buffer[2 * i + 1] = queue[i].bits;
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
  // Queued pairs go out before the worker's error, which shows when a take yields none.
  if (k == 0)
    if (auto refusal = failure()) return refusal;
  *count = static_cast<std::int32_t>(k);
  return std::nullopt;
}

Status Reactor::finish(bool* done) {
  if (joinable_) {
    // Set before the trigger, so that the woken worker finds it and returns.
    shared_->retired.store(true);
    if (int error = shared_->events.trigger()) return Refusal::failed(system_message(error));
    if (shared_->running.load() || shared_->notified.load()) {
      *done = false;
      return std::nullopt;
    }
    // Cleared before the join, so a later finish skips it and reports done, also after a panic.
    joinable_ = false;
    ::pthread_join(worker_, nullptr);
    if (shared_->panicked.load()) return Refusal::failed("the reactor worker panicked");
  }
  *done = true;
  return std::nullopt;
}

void forget(int fd) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  for (Shared* shared : all.open) shared->events.forget(fd);
}

}  // namespace fundamel::reactor
