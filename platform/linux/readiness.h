// The readiness queue of one reactor on epoll. kqueue keeps a one-shot
// registration per filter, each with its own token; epoll keeps one per
// descriptor. So each descriptor has one one-shot registration whose mask is
// the union of its armed interests, and a table beside it holds which
// interests are armed and their tokens. When the registration fires, the
// interests it answers are delivered and the one it did not answer is armed
// again. An eventfd stands in for the user wake-up event.
//
// The table belongs to the reactor's lock: arm, forget and deliver run with
// it held; wait and trigger without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/epoll.h>
#include <unordered_map>

namespace fundamel::readiness {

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

  // What one wait fetched from the kernel, for deliver.
  struct Batch {
    epoll_event events[EVENTS];
    std::size_t count = 0;
  };

  Queue() = default;
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // 0 or the error number; on failure nothing stays open.
  int open();

  // Arms FD one-shot for the chosen interests (at least one) under TOKEN,
  // replacing the token of an interest already armed. 0 or the error number;
  // a failure changes nothing.
  int arm(int fd, std::uint64_t token, bool read, bool write);

  // Removes every interest of FD; a descriptor never armed is no fault.
  void forget(int fd);

  // Wakes a waiting (or the next) wait. 0 or the error number.
  int trigger();

  // Waits without time-out and fills BATCH, cleared first. 0 or the error
  // number.
  int wait(Batch& batch);

  // Turns BATCH into PAIRS (BATCH slots), in the order the kernel delivered
  // it, the read pair of a descriptor before its write pair; events of a
  // registration forgotten since the wait give none. Returns the count.
  std::size_t deliver(const Batch& batch, Pair* pairs);

 private:
  struct Interests {
    std::uint32_t generation = 0;  // of the registration, so a forgotten one's late events are known
    bool read = false;
    bool write = false;
    std::uint64_t read_token = 0;
    std::uint64_t write_token = 0;
  };

  int control(int operation, int fd, const Interests& interests);
  void reset();

  int epoll_ = -1;
  int wake_ = -1;
  std::uint32_t generations_ = 0;
  std::unordered_map<int, Interests> table_;
};

}  // namespace fundamel::readiness
