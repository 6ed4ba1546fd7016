// The holder's one event queue on Linux: an epoll set with a signalfd for
// SIGCHLD, one timerfd per timer, and level-triggered descriptor interests.
// Every registered descriptor is removed (forget) before it is closed, since an
// epoll registration outlives close() while another copy of the file is open.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform.h"
#include "sys.h"

class Queue {
 public:
  static constexpr int max_events = 32;

  // Blocks SIGCHLD (it is read from the signalfd) and makes the queue with its
  // timers. Gives 0 or an error number.
  static int create(Queue* queue);

  int watch_read(int fd);
  // Turns writability interest on or off (adding the descriptor if needed).
  int write(int fd, bool on);
  void forget(int fd);
  // A one-shot timer; arming again replaces the pending one. Takes no
  // descriptor.
  int arm(event::Timer timer, std::uint64_t ms);
  // Waits without time-out and appends one event word per event (a descriptor
  // readable and writable at once gives two). EINTR gives no events.
  int wait(std::vector<std::uint64_t>* words);

 private:
  // Adds and removes interest bits of FD, registering it if it is new.
  int change(int fd, std::uint32_t add, std::uint32_t remove);

  sys::Fd epoll_;
  sys::Fd signals_;
  std::array<sys::Fd, 3> timers_;
  std::unordered_map<int, std::uint32_t> interest_;
};
