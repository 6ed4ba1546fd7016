#include "readiness.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace fundamel::readiness {
namespace {

enum Source : std::uint32_t { WAKE = 0, READ = 1, WRITE = 2 };

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int register_interest(int epoll, int fd, std::uint32_t events, std::uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  // A one-shot interest that fired stays registered but disabled, so a
  // modification re-arms it; two threads arming one descriptor may race
  // between the two operations, hence the loop.
  for (;;) {
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0) return 0;
    if (errno != EEXIST) return errno;
  }
}

std::uint64_t read_bits(std::uint32_t events) {
  std::uint64_t bits = 1;
  if (events & (EPOLLHUP | EPOLLRDHUP)) bits |= 4;
  if (events & EPOLLERR) bits |= 8;
  return bits;
}

// A pipe whose reader is gone reports OUT with ERR: that is its hang-up.
std::uint64_t write_bits(std::uint32_t events) { return (events & (EPOLLHUP | EPOLLERR)) ? 6 : 2; }

}  // namespace

Queue::~Queue() { reset(); }

void Queue::reset() {
  close_if_open(wake_);
  close_if_open(write_);
  close_if_open(read_);
  close_if_open(outer_);
}

int Queue::open() {
  auto fail = [this] {
    int error = errno;
    reset();
    return error;
  };
  if ((outer_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return fail();
  if ((read_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return fail();
  if ((write_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return fail();
  if ((wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return fail();
  const struct {
    int fd;
    Source source;
  } members[] = {{wake_, WAKE}, {read_, READ}, {write_, WRITE}};
  for (const auto& member : members) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = member.source;
    if (::epoll_ctl(outer_, EPOLL_CTL_ADD, member.fd, &event) != 0) return fail();
  }
  return 0;
}

int Queue::arm(int fd, std::uint64_t token, bool read, bool write) {
  if (read)
    if (int error = register_interest(read_, fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, token)) return error;
  if (write)
    if (int error = register_interest(write_, fd, EPOLLOUT | EPOLLONESHOT, token)) return error;
  return 0;
}

void Queue::forget(int fd) {
  ::epoll_ctl(read_, EPOLL_CTL_DEL, fd, nullptr);
  ::epoll_ctl(write_, EPOLL_CTL_DEL, fd, nullptr);
}

int Queue::trigger() {
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return 0;
  return errno == EAGAIN ? 0 : errno;  // a counter that full is already readable
}

int Queue::wait(Pair* pairs, std::size_t* count) {
  epoll_event sources[3];
  std::memset(sources, 0, sizeof sources);
  const int ready = ::epoll_wait(outer_, sources, 3, -1);
  if (ready < 0) return errno;
  *count = 0;
  for (int i = 0; i < ready; ++i) {
    const std::uint32_t source = sources[i].data.u32;
    if (source == WAKE) continue;
    epoll_event events[BATCH / 2];
    std::memset(events, 0, sizeof events);
    const int inner = source == READ ? read_ : write_;
    const int n = ::epoll_wait(inner, events, BATCH / 2, 0);
    if (n < 0) return errno;
    for (int j = 0; j < n; ++j)
      pairs[(*count)++] = {events[j].data.u64,
                           source == READ ? read_bits(events[j].events) : write_bits(events[j].events)};
  }
  return 0;
}

}  // namespace fundamel::readiness
