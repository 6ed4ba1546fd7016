/*
 * Turns ended children, timer expirations and descriptor readiness into event words through one
 * epoll set. Each registration carries a packed value, which wait takes apart to choose what to
 * drain and which words to append. interest_ mirrors the kernel's event mask for descriptors added
 * through change; the signalfd and the timers are registered by create and stay out of it.
 */
#include "linux/events.h"

#include <cerrno>
#include <csignal>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// epoll data: the tag in bits 40-47, a timer index in bits 32-39, the
// descriptor in bits 0-31.
enum Tag : std::uint64_t { descriptor = 1, children = 2, timer = 3 };

// For example, data(timer, 9, 2) is 0x030200000009. The cast to 32 bits keeps a negative
// descriptor's sign bits out of the index and the tag.
std::uint64_t data(Tag tag, int fd, std::uint64_t index = 0) {
  return tag << 40 | index << 32 | static_cast<std::uint32_t>(fd);
}

}  // namespace

int Queue::create(Queue* queue) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  // A signalfd delivers only signals that stay pending, so SIGCHLD has to be blocked first.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) < 0) return sys::error_number();
  Queue made;
  made.epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!made.epoll_) return sys::error_number();
  made.signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!made.signals_) return sys::error_number();
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = data(children, made.signals_.get());
  if (::epoll_ctl(made.epoll_.get(), EPOLL_CTL_ADD, made.signals_.get(), &e) < 0) return sys::error_number();
  // Made now, so that arming never needs a descriptor: a holder that has none
  // left must still bound a departure and schedule its next logic start.
  for (std::size_t which = 0; which < made.timers_.size(); ++which) {
    sys::Fd& fd = made.timers_[which];
    fd.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fd) return sys::error_number();
    e.data.u64 = data(timer, fd.get(), which);
    if (::epoll_ctl(made.epoll_.get(), EPOLL_CTL_ADD, fd.get(), &e) < 0) return sys::error_number();
  }
  *queue = std::move(made);
  return 0;
}

int Queue::change(int fd, std::uint32_t add, std::uint32_t remove) {
  auto found = interest_.find(fd);
  // With EPOLLIN stored, write(fd, true) gives EPOLLIN | EPOLLOUT and write(fd, false) goes back
  // to EPOLLIN. A mask of 0 stays registered, and epoll still reports errors and hang-ups for it.
  std::uint32_t events = ((found == interest_.end() ? 0 : found->second) | add) & ~remove;
  epoll_event e{};
  e.events = events;
  e.data.u64 = data(descriptor, fd);
  int op = found == interest_.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_.get(), op, fd, &e) < 0) return sys::error_number();
  interest_[fd] = events;
  return 0;
}

int Queue::watch_read(int fd) { return change(fd, EPOLLIN, 0); }

int Queue::write(int fd, bool on) { return on ? change(fd, EPOLLOUT, 0) : change(fd, 0, EPOLLOUT); }

void Queue::forget(int fd) {
  // Without the erase, a reused descriptor number would be modified instead of added, which epoll
  // refuses.
  if (interest_.erase(fd) != 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

int Queue::arm(event::Timer which, std::uint64_t ms) {
  const sys::Fd& fd = timers_[which];
  itimerspec when{};
  // 1500 ms becomes 1 s and 500000000 ns; the interval stays zero, so the timer fires once.
  when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  if (ms == 0) when.it_value.tv_nsec = 1;  // zero would disarm
  if (::timerfd_settime(fd.get(), 0, &when, nullptr) < 0) return sys::error_number();
  return 0;
}

int Queue::wait(std::vector<std::uint64_t>* words) {
  epoll_event events[max_events];
  int n = ::epoll_wait(epoll_.get(), events, max_events, -1);
  if (n < 0) return errno == EINTR ? 0 : sys::error_number();
  for (int i = 0; i < n; ++i) {
    std::uint64_t d = events[i].data.u64;
    int fd = static_cast<int>(d & 0xffffffff);
    switch (d >> 40) {
      case children: {
        signalfd_siginfo info[8];
        // Pending SIGCHLDs merge, so the one word below can stand for several ended children.
        // Reading until empty keeps the level-triggered signalfd from waking the next wait.
        while (::read(fd, info, sizeof info) > 0) {
        }
        words->push_back(event::word(event::child));
        break;
      }
      case timer: {
        std::uint64_t expirations;
        // A timer re-armed after it fired but before this read reads nothing.
        if (::read(fd, &expirations, sizeof expirations) == sizeof expirations)
          words->push_back(event::word(event::timer, 0, static_cast<std::uint8_t>((d >> 32) & 0xff)));
        break;
      }
      default: {
        std::uint32_t got = events[i].events;
        // Hang-ups and errors arrive even when only writability was asked for; they are passed on
        // as readable.
        if (got & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) words->push_back(event::word(event::readable, fd));
        if (got & EPOLLOUT) words->push_back(event::word(event::writable, fd));
        break;
      }
    }
  }
  return 0;
}
