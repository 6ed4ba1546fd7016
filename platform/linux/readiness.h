// The readiness queue of one reactor on epoll. kqueue keeps a one-shot
// registration per filter, each with its own token; epoll keeps one per
// descriptor. So each descriptor has one one-shot registration whose mask is
// the union of its armed interests, and a table beside it holds which
// interests are armed and their tokens. When the registration fires, the
// interests it answers are delivered and the one it did not answer is armed
// again. An eventfd stands in for the user wake-up event.
//
// The table is guarded by the reactor's lock, which the queue is given.
// Changes of the kernel's registrations are made in table order under a lock
// of the queue's own, with the reactor's lock released: the worker that such
// a change wakes then finds the reactor's lock free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <vector>

namespace fundamel::readiness {

// A mutex that spins a little before it sleeps: it is held only briefly,
// and a waiter put to sleep is woken from another CPU only after tens of
// microseconds.
class Lock {
 public:
  Lock() {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&mutex_, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
  }
  ~Lock() { ::pthread_mutex_destroy(&mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock() { ::pthread_mutex_lock(&mutex_); }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

struct Pair {
  std::uint64_t token;
  std::uint64_t bits;
};

class Queue {
 public:
  // The most events one wait fetches.
  static constexpr std::size_t EVENTS = 64;
  // The most pairs one batch gives: a read and a write pair per event.
  static constexpr std::size_t BATCH = 2 * EVENTS;

  // What one wait fetched from the kernel, and what deliver left to arm again.
  struct Batch {
    epoll_event events[EVENTS];
    std::size_t count = 0;
    std::uint64_t again[EVENTS];
    std::size_t agains = 0;
  };

  explicit Queue(Lock& lock) : lock_(lock) {}
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // 0 or the error number; on failure nothing stays open.
  int open();

  // Arms FD one-shot for the chosen interests (at least one) under TOKEN,
  // replacing the token of an interest already armed. 0 or the error number;
  // a refused descriptor is left with nothing armed. Takes the reactor's lock.
  int arm(int fd, std::uint64_t token, bool read, bool write);

  // Removes every interest of FD; a descriptor never armed is no fault.
  // Takes the reactor's lock.
  void forget(int fd);

  // Wakes a waiting (or the next) wait. 0 or the error number.
  int trigger();

  // Waits without time-out and fills BATCH, cleared first. 0 or the error
  // number.
  int wait(Batch& batch);

  // With the reactor's lock held: turns BATCH into PAIRS (BATCH slots), in
  // the order the kernel delivered it, the read pair of a descriptor before
  // its write pair; events of a registration forgotten since the wait give
  // none. Returns the count.
  std::size_t deliver(Batch& batch, Pair* pairs);

  // Without it: arms again what deliver left armed. Takes the reactor's lock.
  void rearm(const Batch& batch);

 private:
  struct Interests {
    std::uint32_t generation = 0;  // of the registration, so a forgotten one's late events are known; 0: none
    bool read = false;
    bool write = false;
    std::uint64_t read_token = 0;
    std::uint64_t write_token = 0;
  };

  // Interests by descriptor number, in pages made as numbers are first
  // armed: a lookup is two indexings, and a high number costs one page.
  class Table {
   public:
    // The descriptor's registration, or null.
    Interests* find(int fd);
    // Whether the slot of FD is made already.
    bool holds(int fd) const;
    // The descriptor's slot, made when missing; no registration when empty.
    Interests& slot(int fd);

   private:
    static constexpr std::size_t PAGE = 256;
    std::vector<std::unique_ptr<Interests[]>> pages_;
  };

  int control(int operation, int fd, const Interests& interests);
  std::uint32_t next_generation();
  void reset();

  Lock& lock_;
  Lock changes_;  // held across every change of a registration, before lock_
  int epoll_ = -1;
  int wake_ = -1;
  std::uint32_t generations_ = 0;  // behind lock_
  Table table_;                         // behind lock_
};

}  // namespace fundamel::readiness
