#include "quiet_write.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fundamel::linux_layer {
namespace {

// Pipes and terminals: SIGPIPE is blocked on this thread around the write and
// a SIGPIPE that this write raised is consumed; one pending before stays.
ssize_t write_blocking_sigpipe(int fd, const void* buffer, std::size_t length) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t n = ::write(fd, buffer, length);
  int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

}  // namespace

ssize_t quiet_write(int fd, const void* buffer, std::size_t length) {
  ssize_t n = ::send(fd, buffer, length, MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;
  return write_blocking_sigpipe(fd, buffer, length);
}

}  // namespace fundamel::linux_layer
