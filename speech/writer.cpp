#include "writer.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace engine {

std::string Writer::serialise(const Json& message) {
  return message.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

void Writer::send(const Json& message) {
  std::string line = serialise(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(mutex_);
  // A failed write is not reported: a host that closed its end ends the
  // program through SIGPIPE, which is left at its default.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A host may hand over a non-blocking pipe; wait instead of losing the line.
        pollfd ready{fd_, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Writer::error(const Json& extra, const std::string& code, const std::string& message) {
  Json line = Json::object();
  line["type"] = "error";
  for (const auto& item : extra.items()) line[item.key()] = item.value();
  line["code"] = code;
  line["message"] = message;
  send(line);
}

}  // namespace engine
