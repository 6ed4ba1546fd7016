#include "posix/backend.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace posix {

Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles) {
  ssize_t n;
  if (handles.empty()) {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } else {
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * handles.size()), 0);
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * handles.size());
    unsigned char* data = CMSG_DATA(header);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      int number = handles[i]->get();
      std::memcpy(data + i * sizeof(int), &number, sizeof(int));
    }
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }
  if (n >= 0) return Sent{Sent::accepted, static_cast<std::size_t>(n), {}};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Sent{Sent::would_block, 0, {}};
  return Sent{Sent::failed, 0, sys::errno_message("the channel to the logic refused a write", errno)};
}

}  // namespace posix
