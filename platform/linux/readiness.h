// The readiness queue of one reactor on epoll. kqueue keeps a one-shot
// registration per filter, each with its own token; epoll keeps one per
// descriptor, so reading and writing interests live in two inner epolls under
// one outer epoll, and an eventfd stands in for the user wake-up event.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fundamel::readiness {

struct Pair {
  std::uint64_t token;
  std::uint64_t bits;
};

class Queue {
 public:
  // The most pairs one wait hands back: up to 64 from each inner epoll.
  static constexpr std::size_t BATCH = 128;

  Queue() = default;
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // 0 or the error number; on failure nothing stays open.
  int open();

  // Arms FD one-shot for the chosen interests under TOKEN, replacing the
  // token of an interest already armed. 0 or the error number.
  int arm(int fd, std::uint64_t token, bool read, bool write);

  // Removes every interest of FD; a descriptor never armed is no fault.
  void forget(int fd);

  // Wakes a waiting (or the next) wait. 0 or the error number.
  int trigger();

  // Waits without time-out and fills PAIRS (BATCH slots) with what became
  // ready, in the order the kernel delivered it. 0 or the error number.
  int wait(Pair* pairs, std::size_t* count);

 private:
  void reset();

  int outer_ = -1;
  int read_ = -1;
  int write_ = -1;
  int wake_ = -1;
};

}  // namespace fundamel::readiness
