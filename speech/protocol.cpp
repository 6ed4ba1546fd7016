/*
 * Turns a byte stream into checked commands. read_frame cuts one frame from an Input: two 32-bit
 * sizes, a JSON header and an optional payload. check_frame then matches the header's type against
 * the fields and payload that type allows, and moves the contents into a Message. What breaks the
 * format is thrown as a ProtocolError, after which the input may stand in the middle of a frame,
 * so reading cannot simply go on.
 */
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <poll.h>
#include <unistd.h>

namespace engine {

// Returns the bytes read, 0 at the end of input and -1 on a real error. An interrupted call is
// repeated.
long FdInput::read(void* into, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd_, into, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking standard input (one socket shared with a non-blocking
      // standard output) has no bytes yet, which is no read error.
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, -1);
      // The result of poll is not needed: if it was interrupted or reports a hang-up, the next
      // read tells what happened.
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

long MemoryInput::read(void* into, std::size_t size) {
  // Cut to what is left, so the position stays within the data and a read at the end returns 0, as
  // a file descriptor would.
  std::size_t n = std::min(size, size_ - at_);
  if (n > 0) std::memcpy(into, data_ + at_, n);
  at_ += n;
  return static_cast<long>(n);
}

namespace {

// Fills `size` bytes unless the input ends or fails first; returns how many
// arrived and whether the input was at its end.
std::size_t read_fully(Input& input, std::uint8_t* into, std::size_t size, bool& at_end) {
  std::size_t have = 0;
  at_end = false;
  // One read may bring only part of the bytes, as pipes and sockets do, so the rest is asked for
  // until the buffer is full.
  while (have < size) {
    long got = input.read(into + have, size - have);
    if (got <= 0) {
      at_end = got == 0;
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  return have;
}

std::uint32_t big_endian(const std::uint8_t* p) {
  // The bytes 0, 0, 1, 2 give 258. Widening to unsigned before the shift keeps a high first byte
  // out of the sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::optional<Frame> read_frame(Input& input) {
  std::uint8_t prefix[8];
  bool at_end = false;
  std::size_t got = read_fully(input, prefix, sizeof prefix, at_end);
  // Only an end exactly between two frames is a normal one. A read error before the first byte
  // leaves at_end false and falls through to the exception.
  if (got == 0 && at_end) return std::nullopt;
  if (got < sizeof prefix) throw ProtocolError("truncated frame prefix");

  std::uint32_t header_size = big_endian(prefix);
  std::uint32_t payload_size = big_endian(prefix + 4);
  // Both sizes are checked before any buffer is made, so a garbled prefix cannot ask for
  // gigabytes. An empty header is refused too, while an empty payload is normal.
  if (header_size == 0 || header_size > max_header_bytes) throw ProtocolError("frame header exceeds protocol limit");
  if (payload_size > max_payload_bytes) throw ProtocolError("frame payload exceeds protocol limit");

  std::string text(header_size, '\0');
  if (read_fully(input, reinterpret_cast<std::uint8_t*>(text.data()), header_size, at_end) < header_size)
    throw ProtocolError("truncated frame header");

  Frame frame;
  if (payload_size != 0) {
    frame.payload.resize(payload_size);
    if (read_fully(input, frame.payload.data(), payload_size, at_end) < payload_size)
      throw ProtocolError("truncated frame payload");
  }

  // The parser takes a NUL byte for the end of its input and would ignore
  // whatever follows it; no JSON text holds a raw NUL.
  if (text.find('\0') == std::string::npos)
    frame.header = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // With exceptions off, a failed parse yields a discarded value, which is no object and is
  // refused here along with arrays, numbers and strings.
  if (!frame.header.is_object()) throw ProtocolError("frame header is not a JSON object");
  return frame;
}

// Holds a header to exactly the required keys plus any of the optional ones. Missing keys are
// reported before unknown ones and in sorted order: a load with only its type is told that "id" is
// missing, not "path".
void expect_keys(const Json& header, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional) {
  std::set<std::string_view> wanted(required.begin(), required.end());
  for (std::string_view key : wanted) {
    if (!header.contains(key)) throw ProtocolError("missing field " + std::string(key));
  }
  for (const auto& item : header.items()) {
    const std::string& key = item.key();
    if (wanted.count(key) == 0 && std::find(optional.begin(), optional.end(), key) == optional.end())
      throw ProtocolError("unknown field " + key);
  }
}

std::string text_field(const Json& header, std::string_view key) {
  auto found = header.find(key);
  if (found == header.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
    throw ProtocolError(std::string(key) + " must be a non-empty string");
  return found->get<std::string>();
}

std::vector<float> samples_of(const std::vector<std::uint8_t>& payload) {
  // Checked here because append_samples rounds the count down and would silently leave out an odd
  // last byte.
  if (payload.size() % 2 != 0) throw ProtocolError("PCM payload holds a partial sample");
  std::vector<float> samples;
  append_samples(payload, samples);
  return samples;
}

// Adds 16-bit little-endian samples behind those already held, scaled to the range from -1 up to
// just below 1. The bytes 0x00 0x80 form 0x8000, which the signed cast turns into -32768 and the
// scale into -1.0.
void append_samples(const std::vector<std::uint8_t>& payload, std::vector<float>& into) {
  std::size_t at = into.size();
  std::size_t count = payload.size() / 2;
  into.resize(at + count);
  for (std::size_t i = 0; i < count; ++i) {
    auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
    into[at + i] = static_cast<float>(value) * (1.0f / 32768.0f);
  }
}

// Each branch checks the set of keys before it reads a field, so a wrong key is reported ahead of
// a bad value. Only the payload is moved out of the frame; the header stays intact for the reads
// that follow.
Message check_frame(Frame&& frame) {
  const Json& header = frame.header;
  auto type = header.find("type");
  if (type == header.end() || !type->is_string()) throw ProtocolError("frame header has no type");
  const std::string t = type->get<std::string>();
  Message m;

  if (t == "quit") {
    expect_keys(header, {"type"});
    if (!frame.payload.empty()) throw ProtocolError("quit carries an unexpected payload");
    m.kind = Kind::quit;
    return m;
  }
  if (t == "vad.audio") {
    expect_keys(header, {"stream", "type"});
    if (frame.payload.empty()) throw ProtocolError("vad.audio carries no samples");
    // The bytes are passed on unconverted, so the parity test of samples_of does not cover them.
    if (frame.payload.size() % 2 != 0) throw ProtocolError("PCM payload holds a partial sample");
    m.kind = Kind::vad_audio;
    m.stream = text_field(header, "stream");
    m.bytes = std::move(frame.payload);
    return m;
  }
  if (t == "transcribe") {
    expect_keys(header, {"id", "type"}, {"language"});
    if (frame.payload.empty()) throw ProtocolError("transcribe carries no samples");
    m.kind = Kind::transcribe;
    m.id = text_field(header, "id");
    // An absent language leaves the field unset, but one that is present must be a non-empty
    // string.
    if (header.contains("language")) m.language = text_field(header, "language");
    m.samples = samples_of(frame.payload);
    return m;
  }
  // The types that carry audio have returned by now, so one test serves all the rest. An unknown
  // type with a payload is therefore reported for its payload first.
  if (!frame.payload.empty()) throw ProtocolError(t + " carries an unexpected payload");
  if (t == "vad.open" || t == "vad.end") {
    expect_keys(header, {"id", "stream", "type"});
    m.kind = t == "vad.open" ? Kind::vad_open : Kind::vad_end;
    m.id = text_field(header, "id");
    m.stream = text_field(header, "stream");
    return m;
  }
  if (t == "vad.reset" || t == "vad.close") {
    expect_keys(header, {"stream", "type"});
    m.kind = t == "vad.reset" ? Kind::vad_reset : Kind::vad_close;
    m.stream = text_field(header, "stream");
    return m;
  }
  if (t == "load") {
    expect_keys(header, {"id", "path", "type"});
    m.kind = Kind::load;
    m.id = text_field(header, "id");
    m.path = text_field(header, "path");
    return m;
  }
  if (t == "unload" || t == "cancel") {
    expect_keys(header, {"id", "type"});
    m.kind = t == "unload" ? Kind::unload : Kind::cancel;
    m.id = text_field(header, "id");
    return m;
  }
  throw ProtocolError("unknown message type " + t);
}

}  // namespace engine
