/*
 * Builds request frames, moves frames over a stream socket and parses the replies. Outgoing, a
 * Request collects little-endian fields behind a reserved length prefix, and Channel::send writes
 * the finished bytes. Incoming, receive appends bytes to buffer_ and descriptors to pending_, and
 * cut takes one frame off the front of both. The stream does not say which descriptor belongs to
 * which frame, so cut learns the count from descriptors_of, which has to parse the body; a wrong
 * count would shift the descriptors of later frames too.
 */
#include "channel.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace channel {

namespace {

constexpr std::uint32_t max_body = 4u * 1024 * 1024;
// Room for more descriptors than one frame carries, so that a read that
// reaches into the next frame's first bytes loses none.
constexpr int most_descriptors = 16;

// A cursor over one reply body; every read past the end makes it fail for good.
class Cursor {
 public:
  Cursor(const std::string& body, std::size_t at) : body_(body), at_(at) {}

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && at_ == body_.size(); }

  // Reads a little-endian number. take has already moved at_ past it, so the loop looks back, from
  // the last byte to the first: 2c 01 00 00 gives 0x012c, which is 300.
  std::uint64_t number(int size) {
    if (!take(static_cast<std::size_t>(size))) return 0;
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(body_[at_ - size + i]);
    return value;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::string bytes() {
    std::uint32_t size = u32();
    if (!take(size)) return {};
    return body_.substr(at_ - size, size);
  }
  std::vector<std::string> texts() {
    std::uint32_t count = u32();
    std::vector<std::string> out;
    // The check of ok_ ends the loop at the first item that cannot be read, however large the
    // announced count is.
    for (std::uint32_t i = 0; ok_ && i < count; ++i) out.push_back(bytes());
    return out;
  }
  void skip_u64_list() {
    std::uint32_t count = u32();
    // Each item takes eight bytes, so a count above the body's size cannot be true and is refused
    // before the loop.
    if (count > body_.size()) ok_ = false;
    for (std::uint32_t i = 0; ok_ && i < count; ++i) number(8);
  }
  void skip_option_u64() {
    if (u8() == 1) number(8);
  }
  Exit exit() {
    switch (u8()) {
      case 0:
        return {};
      case 1:
        // The cast keeps the sign: ff ff ff ff reads as "code -1".
        return "code " + std::to_string(static_cast<std::int32_t>(u32()));
      case 2:
        return "signal " + bytes();
      default:
        ok_ = false;
        return {};
    }
  }

 private:
  bool take(std::size_t size) {
    if (!ok_ || body_.size() - at_ < size) {
      ok_ = false;
      return false;
    }
    at_ += size;
    return true;
  }

  const std::string& body_;
  std::size_t at_;
  bool ok_ = true;
};

// The fields carry no tags, so they must be read in exactly the order in which they are written; a
// field added or moved here shifts all that follow.
std::optional<Record> read_record(Cursor& in) {
  Record r;
  r.key = in.bytes();
  r.pid = in.u32();
  r.work = in.u32();
  r.terminal = in.bytes();
  r.birth = in.bytes();
  r.transport = in.u8();
  r.pace = in.u8();
  r.input = in.u8();
  r.exit = in.exit();
  std::uint8_t usage = in.u8();
  // The three usage numbers are read only to step over them. That they are present is what marks
  // the record as reaped.
  if (usage == 1) {
    in.number(8);
    in.number(8);
    in.number(8);
  }
  r.reaped = usage == 1;
  r.handles = in.u8();
  // A failed cursor stays failed and yields zeros and empty strings, so one check behind the last
  // read is enough.
  if (!in.ok()) return std::nullopt;
  return r;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll. A passed deadline gives 0, because poll takes a negative time-out as
// no limit at all.
int remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Request::Request(Op op, std::uint32_t id) {
  // Reserves the length prefix, whose value is known only in finish().
  out_.assign(4, '\0');
  u8(op).u32(id);
}

Request& Request::u8(std::uint8_t value) {
  out_.push_back(static_cast<char>(value));
  return *this;
}

Request& Request::u16(std::uint16_t value) {
  for (int shift = 0; shift < 16; shift += 8) out_.push_back(static_cast<char>((value >> shift) & 0xff));
  return *this;
}

Request& Request::u32(std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<char>((value >> shift) & 0xff));
  return *this;
}

Request& Request::bytes(std::string_view value) {
  u32(static_cast<std::uint32_t>(value.size()));
  out_.append(value);
  return *this;
}

Request& Request::texts(const std::vector<std::string>& values) {
  u32(static_cast<std::uint32_t>(values.size()));
  for (const std::string& value : values) bytes(value);
  return *this;
}

// The length leaves out the prefix itself: a request without fields has 9 bytes and the prefix
// says 5. The buffer is moved out, so the builder is spent after this call.
std::string Request::finish() {
  std::uint32_t size = static_cast<std::uint32_t>(out_.size() - 4);
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return std::move(out_);
}

std::string launch_terminal(std::uint32_t id, std::string_view key, const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, std::uint16_t rows, std::uint16_t columns) {
  Request r(launch_op, id);
  // The program is sent on its own before the argument list, which repeats it as its first item.
  // An empty ARGV sends an empty program.
  r.bytes(key).bytes(argv.empty() ? std::string() : argv[0]).texts(argv).texts(environment);
  r.u8(0);                        // no working directory of its own
  r.u8(1).u16(rows).u16(columns);  // a terminal
  r.u8(0);                        // normal pace
  return r.finish();
}

std::string keyed(Op op, std::uint32_t id, std::string_view key) { return Request(op, id).bytes(key).finish(); }

std::string bare(Op op, std::uint32_t id) { return Request(op, id).finish(); }

int Record::descriptors() const {
  if (transport == 1) return handles;
  // One bit for each pipe handle: 5, binary 101, means two descriptors. For a terminal the byte is
  // a plain count instead.
  return std::popcount(static_cast<unsigned>(handles & 7));
}

std::uint8_t Frame::kind() const { return body.empty() ? 0 : static_cast<std::uint8_t>(body[0]); }

std::uint32_t Frame::id() const {
  if (body.size() < 5) return 0;
  Cursor in(body, 1);
  return in.u32();
}

std::optional<Hello> hello(const std::string& body) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != hello_kind) return std::nullopt;
  Cursor in(body, 5);
  Hello h;
  h.pid = in.u32();
  h.held = in.u32();
  in.skip_option_u64();
  in.u8();
  in.u8();
  h.capabilities = in.texts();
  in.skip_u64_list();
  in.skip_option_u64();
  // The fields must use up the body exactly; bytes left over are refused as well as bytes lacking.
  if (!in.at_end()) return std::nullopt;
  return h;
}

std::optional<Record> record(const std::string& body) {
  if (body.empty()) return std::nullopt;
  std::uint8_t kind = static_cast<std::uint8_t>(body[0]);
  if (kind != held_kind && kind != launched_kind) return std::nullopt;
  Cursor in(body, 5);
  std::optional<Record> r = read_record(in);
  // This list belongs to the frame, not to the record, and is read only so that the check for the
  // end can hold.
  in.skip_u64_list();
  if (!r || !in.at_end()) return std::nullopt;
  return r;
}

std::optional<Refusal> refusal(const std::string& body) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != refused_kind) return std::nullopt;
  Cursor in(body, 5);
  Refusal r;
  r.kind = in.u8();
  r.message = in.bytes();
  if (!in.at_end()) return std::nullopt;
  return r;
}

std::optional<std::pair<std::string, Exit>> exited(const std::string& body) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != exited_kind) return std::nullopt;
  Cursor in(body, 5);
  std::string key = in.bytes();
  Exit exit = in.exit();
  if (!in.at_end()) return std::nullopt;
  return std::make_pair(std::move(key), std::move(exit));
}

// Reads no further than the record, so a body can get its count here and still be refused by
// record() for a bad tail. Kinds not listed carry no descriptors.
std::optional<int> descriptors_of(const std::string& body) {
  if (body.empty()) return std::nullopt;
  switch (static_cast<std::uint8_t>(body[0])) {
    case hello_kind:
      return 1;
    case held_kind:
    case launched_kind: {
      Cursor in(body, 5);
      std::optional<Record> r = read_record(in);
      if (!r) return std::nullopt;
      return r->descriptors();
    }
    default:
      return 0;
  }
}

// Closes only descriptors that no frame has taken. The socket itself stays open and is the
// caller's to close.
Channel::~Channel() {
  for (int fd : pending_) ::close(fd);
}

// The deadline covers the whole frame, not each partial write. After a false return the holder may
// have received part of the frame, so a further send would not start on a frame boundary.
bool Channel::send(const std::string& frame, int wait_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      // Only a time-out ends the wait here. After an interrupted poll or an error on the socket,
      // the next send decides.
      if (::poll(&p, 1, remaining(deadline)) == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// An empty result has two meanings: with *BROKEN left false more bytes are needed, with it set the
// stream cannot be followed any further and *WHY is filled in.
std::optional<Frame> Channel::cut(std::string* why, bool* broken) {
  if (buffer_.size() < 4) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(buffer_[i]);
  // Judged from the prefix alone, so an oversized frame is refused before its body is collected.
  if (size == 0 || size > max_body) {
    *broken = true;
    *why = "the holder sent a frame of " + std::to_string(size) + " bytes";
    return std::nullopt;
  }
  if (buffer_.size() - 4 < size) return std::nullopt;
  Frame frame;
  frame.body = buffer_.substr(4, size);
  buffer_.erase(0, 4 + static_cast<std::size_t>(size));
  std::optional<int> count = descriptors_of(frame.body);
  // The descriptors of a frame come with its first bytes, so a complete frame
  // finds all of its own among those received.
  if (!count || static_cast<std::size_t>(*count) > pending_.size()) {
    *broken = true;
    *why = count ? "a frame came without its descriptors" : "the holder sent a frame that cannot be read";
    return std::nullopt;
  }
  frame.fds.assign(pending_.begin(), pending_.begin() + *count);
  pending_.erase(pending_.begin(), pending_.begin() + *count);
  return frame;
}

std::optional<Frame> Channel::receive(int wait_ms, std::string* why) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    bool broken = false;
    // Tried before any wait, since an earlier read may have brought several frames at once.
    if (std::optional<Frame> frame = cut(why, &broken)) return frame;
    if (broken) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      *why = std::string("poll: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (ready == 0) {
      *why = "the holder sent nothing within " + std::to_string(wait_ms) + " ms";
      return std::nullopt;
    }
    char data[65536];
    iovec vector{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * most_descriptors)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps a blocking socket from waiting here past the deadline if poll's report
    // proves stale.
    ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) {
      *why = std::string("recvmsg: ") + std::strerror(errno);
      return std::nullopt;
    }
    // Descriptors are stored before the checks below, so that on an early return the destructor
    // still closes them.
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
        pending_.push_back(fd);
      }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      *why = "descriptors from the holder were cut off";
      return std::nullopt;
    }
    // Complete frames were cut before this read, so at most an unfinished one is lost with the end
    // of the stream.
    if (got == 0) {
      *why = "the holder closed the channel";
      return std::nullopt;
    }
    buffer_.append(data, static_cast<std::size_t>(got));
  }
}

}  // namespace channel
