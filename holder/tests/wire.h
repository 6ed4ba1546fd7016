// The logic's side of the channel, for the tests and the test logic program:
// request frames out, reply frames (with passed descriptors) in.
#pragma once

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "frames.h"

namespace wire {

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Reply {
  std::string body;
  std::vector<int> fds;  // received descriptors, owned by the caller

  std::uint8_t kind() const { return body.empty() ? 0 : static_cast<std::uint8_t>(body[0]); }
  std::uint32_t id() const { return frames::request_id({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}); }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    if (at + 4 <= body.size()) std::memcpy(&v, body.data() + at, 4);
    return v;
  }
  // Refused: the kind and the message.
  std::uint8_t refused_kind() const { return body.size() > 5 ? static_cast<std::uint8_t>(body[5]) : 0; }
  std::string refused_message() const { return body.size() >= 10 ? body.substr(10, u32(6)) : ""; }
};

// Receives whole frames from a blocking or non-blocking socket, waiting up to
// TIMEOUT_MS for each read. Descriptors arrive with the first bytes of their
// frame, but one read may also take the ends of earlier frames that carry
// none: they go to the last frame that begins in the bytes read with them.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // False on end of stream, error or time-out.
  bool next(Reply* reply, int timeout_ms = 20000) {
    while (true) {
      if (buffer_.size() >= 4) {
        std::uint32_t n;
        std::memcpy(&n, buffer_.data(), 4);
        std::size_t size = 4 + static_cast<std::size_t>(n);
        if (buffer_.size() >= size) {
          reply->body = buffer_.substr(4, n);
          buffer_.erase(0, size);
          reply->fds.clear();
          std::vector<std::pair<std::size_t, std::vector<int>>> later;
          for (auto& [at, fds] : passed_) {
            if (at < size) {
              reply->fds.insert(reply->fds.end(), fds.begin(), fds.end());
            } else {
              later.emplace_back(at - size, std::move(fds));
            }
          }
          passed_ = std::move(later);
          return true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char data[65536];
      iovec vector{data, sizeof data};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return false;
      buffer_.append(data, static_cast<std::size_t>(got));
      std::vector<int> fds;
      for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
          fds.push_back(fd);
        }
      }
      if (!fds.empty()) passed_.emplace_back(last_start(), std::move(fds));
    }
  }

 private:
  // Where the last frame that begins in the buffer begins.
  std::size_t last_start() const {
    std::size_t at = 0, last = 0;
    while (at < buffer_.size()) {
      last = at;
      if (buffer_.size() - at < 4) break;
      std::uint32_t n;
      std::memcpy(&n, buffer_.data() + at, 4);
      at += 4 + static_cast<std::size_t>(n);
    }
    return last;
  }

  int fd_;
  std::string buffer_;
  std::vector<std::pair<std::size_t, std::vector<int>>> passed_;  // offset of their frame in buffer_, descriptors
};

inline bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace wire
