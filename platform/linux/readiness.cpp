#include "readiness.h"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

namespace fundamel::readiness {
namespace {

// The wake-up's event data; a registration's is its descriptor in the low
// half and its generation in the high half, and no descriptor is 2^32 - 1.
constexpr std::uint64_t WAKE = UINT64_MAX;

constexpr std::uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t WRITE_EVENTS = EPOLLOUT | EPOLLHUP | EPOLLERR;

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  close_if_open(epoll_);
}

int Queue::open() {
  auto fail = [this] {
    int error = errno;
    reset();
    return error;
  };
  if ((epoll_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return fail();
  if ((wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return fail();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = WAKE;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) return fail();
  return 0;
}

int Queue::control(int operation, int fd, const Interests& interests) {
  epoll_event event{};
  // Hang-up and error come whatever the mask; RDHUP only with a read interest,
  // or a write interest alone would fire again and again on a half-closed socket.
  event.events = EPOLLONESHOT | (interests.read ? EPOLLIN | EPOLLRDHUP : 0u) | (interests.write ? EPOLLOUT : 0u);
  event.data.u64 = static_cast<std::uint64_t>(interests.generation) << 32 | static_cast<std::uint32_t>(fd);
  return ::epoll_ctl(epoll_, operation, fd, &event) == 0 ? 0 : errno;
}

int Queue::arm(int fd, std::uint64_t token, bool read, bool write) {
  if (fd < 0) return EBADF;
  auto [slot, fresh] = table_.try_emplace(fd);
  Interests armed = slot->second;
  auto add_to = [&](Interests& interests) {
    if (read) {
      interests.read = true;
      interests.read_token = token;
    }
    if (write) {
      interests.write = true;
      interests.write_token = token;
    }
  };
  add_to(armed);
  // A registration that fired stays in the kernel, disabled, until modified.
  int error = fresh ? ENOENT : control(EPOLL_CTL_MOD, fd, armed);
  if (error == ENOENT) {
    // Never registered, or the kernel dropped the registration with the last
    // descriptor of its file: what was armed there is gone with it.
    armed = Interests{};
    armed.generation = ++generations_;
    add_to(armed);
    error = control(EPOLL_CTL_ADD, fd, armed);
    if (error == EEXIST) error = control(EPOLL_CTL_MOD, fd, armed);
    if (error != 0) {
      table_.erase(slot);
      return error;
    }
  }
  if (error == 0) slot->second = armed;
  return error;
}

void Queue::forget(int fd) {
  auto slot = table_.find(fd);
  if (slot == table_.end()) return;
  table_.erase(slot);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

int Queue::trigger() {
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return 0;
  return errno == EAGAIN ? 0 : errno;  // a counter that full is already readable
}

int Queue::wait(Batch& batch) {
  std::memset(batch.events, 0, sizeof batch.events);
  batch.count = 0;
  const int ready = ::epoll_wait(epoll_, batch.events, static_cast<int>(EVENTS), -1);
  if (ready < 0) return errno;
  batch.count = static_cast<std::size_t>(ready);
  return 0;
}

std::size_t Queue::deliver(const Batch& batch, Pair* pairs) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::uint64_t data = batch.events[i].data.u64;
    if (data == WAKE) continue;
    const int fd = static_cast<int>(static_cast<std::uint32_t>(data));
    auto slot = table_.find(fd);
    if (slot == table_.end() || slot->second.generation != static_cast<std::uint32_t>(data >> 32)) continue;
    Interests& armed = slot->second;
    const std::uint32_t events = batch.events[i].events;
    if (armed.read && (events & READ_EVENTS)) {
      pairs[count++] = {armed.read_token, read_bits(events)};
      armed.read = false;
    }
    if (armed.write && (events & WRITE_EVENTS)) {
      pairs[count++] = {armed.write_token, write_bits(events)};
      armed.write = false;
    }
    // The event disabled the whole registration; an interest that it did not
    // answer is armed again. One that cannot be went with its descriptor.
    if ((armed.read || armed.write) && control(EPOLL_CTL_MOD, fd, armed) != 0) armed.read = armed.write = false;
  }
  return count;
}

}  // namespace fundamel::readiness
