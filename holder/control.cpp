/*
 * Buffers both directions of a stream socket that carries length-prefixed frames. Incoming bytes
 * collect in input_ until fill reports ready; frame then copies out one body per call by advancing
 * start_, and compact drops what was consumed. Outgoing frames wait in queue_ with their handles
 * until flush has sent them, and write interest stays on only while the socket takes no more.
 */
#include "control.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace {

// Bytes 5, 1, 0, 0 give 5 + 256 = 261, whatever the machine's byte order.
std::uint32_t length_at(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

bool impossible(std::uint32_t n) { return n == 0 || n > frames::max_body; }

}  // namespace

Control::Filled Control::fill(std::span<std::uint8_t> buffer, std::string* error) {
  // A frame already buffered gives ready without another read.
  while (!cuttable()) {
    ssize_t n = ::recv(channel_.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) {
      take(buffer.first(static_cast<std::size_t>(n)));
      continue;
    }
    // Zero is tested first because recv sets no errno at end of stream.
    if (n == 0 || errno == ECONNRESET) return Filled::closed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Filled::drained;
    *error = sys::errno_message("the channel to the logic refused a read", errno);
    return Filled::failed;
  }
  return Filled::ready;
}

void Control::take(std::span<const std::uint8_t> bytes) {
  std::size_t need = input_.size() + bytes.size();
  if (need > input_.capacity()) {
    // With capacity 100, 90 bytes held and 30 arriving, need is 120 and 200 is reserved, unless
    // most_buffered caps it.
    std::size_t grown = 2 * input_.capacity();
    // Doubling past the most that fill holds would reserve up to twice that.
    if (need <= most_buffered) grown = std::min(grown, most_buffered);
    input_.reserve(std::max(need, grown));
  }
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

bool Control::cuttable() const {
  std::size_t available = input_.size() - start_;
  if (available < 4) return false;
  std::uint32_t n = length_at(input_.data() + start_);
  // An impossible length counts as cuttable, so fill stops reading and frame reports the error.
  return impossible(n) || available - 4 >= n;
}

Control::Cut Control::frame(std::vector<std::uint8_t>* body, std::string* error) {
  std::size_t available = input_.size() - start_;
  if (available < 4) return Cut::none;
  const std::uint8_t* at = input_.data() + start_;
  std::uint32_t n = length_at(at);
  if (impossible(n)) {
    *error = "the logic sent a frame of " + std::to_string(n) + " bytes";
    return Cut::failed;
  }
  if (available - 4 < n) return Cut::none;
  body->assign(at + 4, at + 4 + n);
  start_ += 4 + static_cast<std::size_t>(n);
  return Cut::frame;
}

// Moves the unread rest to the front, so once after a run of cuts is enough.
void Control::compact() {
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(start_));
  start_ = 0;
}

void Control::queue(std::string bytes, std::vector<sys::Handle> handles) {
  queue_.push_back(Out{std::move(bytes), std::move(handles), 0});
  peak_ = std::max(peak_, queue_.size());
}

std::optional<std::string> Control::flush(Platform& platform) {
  const char* interest = "write interest of the channel could not be changed";
  while (!queue_.empty()) {
    Out& out = queue_.front();
    Sent sent = platform.send(channel_.get(), std::string_view(out.bytes).substr(out.written), out.handles);
    if (sent.state == Sent::failed) return sent.error;
    if (sent.state == Sent::would_block) {
      if (!write_interest_) {
        if (int error = platform.write_interest(channel_.get(), true)) return sys::errno_message(interest, error);
        write_interest_ = true;
      }
      return std::nullopt;
    }
    // After a partial write the remaining bytes must go without the handles, or they would be
    // passed twice.
    out.handles.clear();
    out.written += sent.count;
    if (out.written >= out.bytes.size()) queue_.pop_front();
  }
  // Reached only with the queue empty; resetting peak_ judges each burst by itself.
  if (std::exchange(peak_, 0) >= give_back_at) {
    // An empty deque still holds its map and a block.
    std::deque<Out>().swap(queue_);
    sys::give_back_memory();
  }
  if (write_interest_) {
    if (int error = platform.write_interest(channel_.get(), false)) return sys::errno_message(interest, error);
    write_interest_ = false;
  }
  return std::nullopt;
}
