/*
 * Small queries and settings of the running system: the terminal maximum, the calling thread's
 * scheduling policy and a monotonic clock. The first two report failure as a refusal naming the
 * file or call; the clock cannot refuse and gives 0 instead.
 */
#include "system.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace fundamel::linux_layer {
namespace {
constexpr const char* PTY_MAX = "/proc/sys/kernel/pty/max";
}

Status terminal_maximum(std::uint64_t* value) {
  int fd = ::open(PTY_MAX, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refusal::failed(system_message(PTY_MAX, errno));
  char text[32];
  ssize_t n;
  do n = ::read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  // Kept before close can overwrite it; it matters only when the read failed.
  int error = errno;
  ::close(fd);
  if (n < 0) return Refusal::failed(system_message(PTY_MAX, error));
  std::size_t length = static_cast<std::size_t>(n);
  while (length > 0 && text[length - 1] == '\n') --length;
  std::uint64_t number = 0;
  // Nineteen digits always fit in 64 bits, so the loop needs no overflow test. "4096" with its
  // newline trimmed gives 4096; empty text is refused.
  bool digits = length > 0 && length <= 19;
  for (std::size_t i = 0; digits && i < length; ++i) {
    if (text[i] < '0' || text[i] > '9')
      digits = false;
    else
      number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (!digits) {
    std::string message = PTY_MAX;
    message += " holds \"";
    message.append(text, length);
    message += '"';
    return Refusal::failed(std::move(message));
  }
  *value = number;
  return std::nullopt;
}

Status thread_interactive() {
  // Asked of the kernel, not of the thread library's cache: the holder may have
  // moved this thread from outside. A real-time thread already runs ahead of
  // every interactive one and keeps its policy.
  const int policy = ::sched_getscheduler(0);
  if (policy < 0) return Refusal::failed(system_message("sched_getscheduler", errno));
  // The kernel may return this flag combined with the policy, and the comparisons below would then
  // miss a batch or idle thread.
  const int base = policy & ~SCHED_RESET_ON_FORK;
  if (base != SCHED_BATCH && base != SCHED_IDLE) return std::nullopt;
  sched_param param{};
  param.sched_priority = 0;
  if (int error = ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param))
    return Refusal::failed(system_message("pthread_setschedparam", error));
  return std::nullopt;
}

std::uint64_t uptime_nanos() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) return 0;
  // 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace fundamel::linux_layer
