#include "readiness.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

int descriptor_of(std::uint64_t data) { return static_cast<int>(static_cast<std::uint32_t>(data)); }
std::uint32_t generation_of(std::uint64_t data) { return static_cast<std::uint32_t>(data >> 32); }

std::uint64_t read_bits(std::uint32_t events) {
  std::uint64_t bits = 1;
  if (events & (EPOLLHUP | EPOLLRDHUP)) bits |= 4;
  if (events & EPOLLERR) bits |= 8;
  return bits;
}

// A pipe whose reader is gone reports OUT with ERR: that is its hang-up.
std::uint64_t write_bits(std::uint32_t events) { return (events & (EPOLLHUP | EPOLLERR)) ? 6 : 2; }

}  // namespace

Queue::Interests* Queue::Table::find(int fd) {
  const auto number = static_cast<std::size_t>(fd);
  if (number / PAGE >= pages_.size() || !pages_[number / PAGE]) return nullptr;
  Interests& slot = pages_[number / PAGE][number % PAGE];
  return slot.generation != 0 ? &slot : nullptr;
}

bool Queue::Table::holds(int fd) const {
  const auto number = static_cast<std::size_t>(fd);
  return number / PAGE < pages_.size() && pages_[number / PAGE];
}

Queue::Interests& Queue::Table::slot(int fd) {
  const auto number = static_cast<std::size_t>(fd);
  if (number / PAGE >= pages_.size()) pages_.resize(number / PAGE + 1);
  auto& page = pages_[number / PAGE];
  if (!page) page = std::make_unique<Interests[]>(PAGE);
  return page[number % PAGE];
}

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

std::uint32_t Queue::next_generation() {
  if (++generations_ == 0) ++generations_;
  return generations_;
}

int Queue::arm(int fd, std::uint64_t token, bool read, bool write) {
  if (fd < 0) return EBADF;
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
  std::lock_guard changing(changes_);
  // The table changes first: the registration may fire as soon as it is
  // changed, and the worker must find the interest armed.
  Interests armed;
  bool fresh = false;
  {
    std::lock_guard lock(lock_);
    // Only an open descriptor gets a page: a stray high number costs nothing.
    if (!table_.holds(fd) && ::fcntl(fd, F_GETFD) < 0) return errno;
    Interests& slot = table_.slot(fd);
    fresh = slot.generation == 0;
    if (fresh) slot.generation = next_generation();
    add_to(slot);
    armed = slot;
  }
  // A registration that fired stays in the kernel, disabled, until modified.
  int error = fresh ? ENOENT : control(EPOLL_CTL_MOD, fd, armed);
  if (error == ENOENT) {
    if (!fresh) {
      // The kernel dropped the registration with the last descriptor of its
      // file: what was armed there went with it.
      std::lock_guard lock(lock_);
      Interests& slot = table_.slot(fd);
      slot = Interests{};
      slot.generation = next_generation();
      add_to(slot);
      armed = slot;
    }
    error = control(EPOLL_CTL_ADD, fd, armed);
    if (error == EEXIST) error = control(EPOLL_CTL_MOD, fd, armed);
  }
  if (error != 0) {
    // Refused (a closed descriptor, one that cannot be polled): nothing of
    // it can fire through this registration.
    std::lock_guard lock(lock_);
    table_.slot(fd) = Interests{};
  }
  return error;
}

void Queue::forget(int fd) {
  std::lock_guard changing(changes_);
  {
    std::lock_guard lock(lock_);
    Interests* armed = fd < 0 ? nullptr : table_.find(fd);
    if (armed == nullptr) return;
    *armed = Interests{};
  }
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
  batch.agains = 0;
  const int ready = ::epoll_wait(epoll_, batch.events, static_cast<int>(EVENTS), -1);
  if (ready < 0) return errno;
  batch.count = static_cast<std::size_t>(ready);
  return 0;
}

std::size_t Queue::deliver(Batch& batch, Pair* pairs) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::uint64_t data = batch.events[i].data.u64;
    if (data == WAKE) continue;
    Interests* slot = table_.find(descriptor_of(data));
    if (slot == nullptr || slot->generation != generation_of(data)) continue;
    Interests& armed = *slot;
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
    // answer is armed again.
    if (armed.read || armed.write) batch.again[batch.agains++] = data;
  }
  return count;
}

void Queue::rearm(const Batch& batch) {
  if (batch.agains == 0) return;
  std::lock_guard changing(changes_);
  for (std::size_t i = 0; i < batch.agains; ++i) {
    const int fd = descriptor_of(batch.again[i]);
    Interests armed;
    {
      std::lock_guard lock(lock_);
      const Interests* slot = table_.find(fd);
      if (slot == nullptr || slot->generation != generation_of(batch.again[i])) continue;
      armed = *slot;
    }
    if (control(EPOLL_CTL_MOD, fd, armed) != 0) {
      // Its descriptor is closed or its file gone, and its interests with it.
      std::lock_guard lock(lock_);
      table_.slot(fd) = Interests{};
    }
  }
}

}  // namespace fundamel::readiness
