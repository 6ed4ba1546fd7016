#include "terminal.h"

#include "linux/quiet_write.h"

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <termios.h>

namespace fundamel::terminal {

Status interrupt(int fd, unsigned char character, bool flag, bool force, std::uint64_t out[3]) {
  if (!force) {
    const ssize_t n = linux_layer::quiet_write(fd, &character, 1);
    if (n == 1) {
      out[0] = 0;
      out[1] = 0;
      out[2] = flag ? 0 : 1;
      return std::nullopt;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) return Refusal::from_errno(errno);
  }
  // TIOCOUTQ on a pseudo-terminal master reads 0; what the program wrote and
  // nobody has read yet is what the master has to read.
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return Refusal::from_errno(errno);
  if (queued < 0) return Refusal::failed("the terminal reported a negative output queue");
  if (::ioctl(fd, TIOCSIG, SIGINT) != 0) return Refusal::from_errno(errno);
  out[0] = static_cast<std::uint64_t>(queued);
  out[1] = 1;
  out[2] = flag ? 0 : 1;
  return std::nullopt;
}

}  // namespace fundamel::terminal
