/*
 * Translates between frame bytes and the holder's typed requests and replies. A request body is
 * one operation byte, a four-byte id and the operation's fields; decode walks the fields with a
 * Reader and accepts the request when they end exactly at the body's end. Replies are built by
 * chaining calls on a Frame, which keeps room for the length prefix until finish fills it in.
 * Numbers go lowest byte first, and strings and lists carry a 32-bit count in front.
 */
#include "frames.h"

#include <cerrno>

// Groups system errors into the kinds a refusal carries; an error not listed here becomes system,
// and its message still tells it apart.
FailureKind kind_of(int error) {
  switch (error) {
    case EPERM:
    case EACCES: return FailureKind::denied;
    case ENOENT: return FailureKind::not_found;
    case ESRCH: return FailureKind::gone;
    case ENFILE:
    case EMFILE: return FailureKind::out_of_descriptors;
    case ENOTSUP: return FailureKind::unsupported;
    case ESTALE: return FailureKind::stale;
    default: return FailureKind::system;
  }
}

namespace sys {
Failure failure(int error, std::string_view context) {
  // Replaced before use, so the message and the kind describe the same error.
  error = usable(error);
  return Failure{context_error(context, error), kind_of(error)};
}
}  // namespace sys

namespace frames {
namespace {

constexpr const char* ends_inside = "the frame ends inside a field";

// A cursor over one request body. Each read either fills its value and moves on, or stores a
// message and returns false, so callers chain reads with || and the first failure ends the chain
// with its own message kept.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> body, std::string* error) : body_(body), error_(error) {}

  bool fail(std::string message) {
    *error_ = std::move(message);
    return false;
  }

  bool take(std::size_t n, const std::uint8_t** at) {
    // Compares with what is left instead of adding n to the position, so a huge length cannot
    // overflow. With 12 bytes and position 9, asking for 4 fails because 3 are left.
    if (body_.size() - position_ < n) return fail(ends_inside);
    *at = body_.data() + position_;
    position_ += n;
    return true;
  }

  template <class T>
  bool integer(T* value) {
    const std::uint8_t* at;
    if (!take(sizeof(T), &at)) return false;
    T v = 0;
    // Built by shifts, so the result does not depend on the machine's byte order: 18 00 reads as
    // 24.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(at[i]) << (8 * i);
    *value = v;
    return true;
  }

  bool bytes(std::string* value) {
    std::uint32_t length;
    const std::uint8_t* at;
    // The claimed length is checked against the body before the string is assigned, so a false
    // length allocates nothing.
    if (!integer(&length) || !take(length, &at)) return false;
    value->assign(reinterpret_cast<const char*>(at), length);
    return true;
  }

  // Keys are read with bytes and may hold any bytes; fields read through here must be UTF-8.
  bool text(std::string* value) {
    if (!bytes(value)) return false;
    return is_utf8(*value) || fail("a string is not UTF-8");
  }

  bool texts(std::vector<std::string>* values) {
    std::uint32_t count;
    if (!integer(&count)) return false;
    // A coarse bound: each entry needs at least its four-byte length, so a count above the body
    // size cannot be true. A smaller false count fails in the loop when the bytes run out.
    if (count > body_.size()) return fail("a list claims more entries than the frame holds");
    values->clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string value;
      if (!text(&value)) return false;
      values->push_back(std::move(value));
    }
    return true;
  }

  bool pace(std::uint8_t* value) {
    if (!integer(value)) return false;
    return *value <= 2 || fail("pace " + std::to_string(*value) + " is not a pace");
  }

  bool target(Target* value) {
    std::uint8_t byte;
    if (!integer(&byte)) return false;
    // Checked before the cast, so a Target read here is one of the two known values.
    if (byte != 1 && byte != 2) return fail("target " + std::to_string(byte) + " is neither leader nor work");
    *value = static_cast<Target>(byte);
    return true;
  }

  bool at_end() { return position_ == body_.size() || fail("the frame carries bytes past its fields"); }
  std::size_t size() const { return body_.size(); }

 private:
  std::span<const std::uint8_t> body_;
  // Fields start after the operation byte and the four id bytes. The body must hold at least these
  // five, which decode checks first; otherwise the subtraction in take would wrap.
  std::size_t position_ = 5;
  std::string* error_;
};

// Accepts a relative path made of plain components. "lib/a" passes; "", "/a", "a/", "a//b" and
// "lib/../a" fail because a component is empty or a dot name. A zero byte is refused because it
// would end the path early as a C string.
bool names_part(std::string_view part) {
  if (part.find('\0') != std::string_view::npos) return false;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = part.find('/', begin);
    std::string_view component = part.substr(begin, end == std::string_view::npos ? part.npos : end - begin);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    begin = end + 1;
  }
}

// Reads the fields in wire order. The marker tells whether a working directory follows, and the
// transport byte decides what comes next: 1 brings rows and columns, 2 a stdin policy. The pace
// closes both forms.
bool read_launch(Reader& r, Launch* launch) {
  std::uint8_t marker, transport;
  if (!r.bytes(&launch->key) || !r.text(&launch->program) || !r.texts(&launch->argv) || !r.texts(&launch->env) ||
      !r.integer(&marker))
    return false;
  if (marker > 1) return r.fail("cwd marker " + std::to_string(marker) + " is neither 0 nor 1");
  if (marker == 1) {
    std::string cwd;
    if (!r.text(&cwd)) return false;
    launch->cwd = std::move(cwd);
  }
  if (!r.integer(&transport)) return false;
  if (transport == 1) {
    launch->terminal = true;
    if (!r.integer(&launch->rows) || !r.integer(&launch->columns)) return false;
  } else if (transport == 2) {
    if (!r.integer(&launch->stdin_policy)) return false;
    if (launch->stdin_policy > 2) return r.fail("stdin " + std::to_string(launch->stdin_policy) + " is not a policy");
  } else {
    return r.fail("transport " + std::to_string(transport) + " is not a transport");
  }
  return r.pace(&launch->pace);
}

// Emplaces the alternative for the operation, then fills it in place. After a failure the request
// is left half filled, which is why decode drops it.
bool read_fields(Reader& r, std::uint8_t op, Request* request) {
  switch (op) {
    case 1: return read_launch(r, &request->emplace<Launch>());
    case 2: {
      Act& act = request->emplace<Act>();
      if (!r.bytes(&act.key) || !r.target(&act.target) || !r.integer(&act.step)) return false;
      return act.step <= 3 || r.fail("stop step " + std::to_string(act.step) + " is not an action");
    }
    case 3: return r.bytes(&request->emplace<CloseInput>().key);
    case 4: return r.bytes(&request->emplace<Reap>().key);
    case 5: return r.bytes(&request->emplace<Release>().key);
    case 6: request->emplace<Vacate>(); return true;
    case 7: request->emplace<Ready>(); return true;
    case 8: {
      Signal& signal = request->emplace<Signal>();
      return r.bytes(&signal.key) && r.target(&signal.target) && r.text(&signal.name);
    }
    case 9: return r.bytes(&request->emplace<Check>().key);
    case 10: {
      CloseOutput& close = request->emplace<CloseOutput>();
      if (!r.bytes(&close.key) || !r.integer(&close.output)) return false;
      return close.output == 1 || close.output == 2 ||
             r.fail("output " + std::to_string(close.output) + " is neither stdout nor stderr");
    }
    case 11: {
      Pace& pace = request->emplace<Pace>();
      // Nine is the five leading bytes plus the four-byte count.
      if (r.size() < 9) return r.fail(ends_inside);
      std::uint32_t count;
      if (!r.integer(&count)) return false;
      if (count > r.size()) return r.fail("a pace list claims more processes than the frame holds");
      for (std::uint32_t i = 0; i < count; ++i) {
        Paced entry;
        if (!r.integer(&entry.pid) || !r.text(&entry.birth) || !r.pace(&entry.launch_pace) || !r.pace(&entry.wanted))
          return false;
        pace.entries.push_back(std::move(entry));
      }
      return true;
    }
    case 12: {
      Generation& generation = request->emplace<Generation>();
      // Five leading bytes plus an eight-byte number make thirteen.
      if (r.size() < 13) return r.fail(ends_inside);
      if (!r.integer(&generation.value)) return false;
      // The largest value accepted is 9007199254740991, within the range a double holds exactly.
      return generation.value < (std::uint64_t{1} << 53) || r.fail("the generation exceeds the wire integer");
    }
    case 13: {
      Prepare& prepare = request->emplace<Prepare>();
      if (!r.text(&prepare.part)) return false;
      if (!names_part(prepare.part)) return r.fail(prepare.part + " does not name a part inside a bundle");
      if (!r.texts(&prepare.argv)) return false;
      return !prepare.argv.empty() || r.fail("a preparation names no logic program");
    }
    case 14: request->emplace<Activate>(); return true;
    default: return r.fail("operation " + std::to_string(op) + " is not one the holder serves");
  }
}

}  // namespace

// Checks each sequence by its lead byte. C0 and C1 are refused because they could only start
// overlong forms, and F5 and above because they would pass U+10FFFF. Empty text is valid.
bool is_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // These bounds narrow the second byte alone; later bytes use the full 80 to BF range. E0 80 80
    // fails because 80 is below A0, and ED A0 80 because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Must come before the continuation bytes are read, or a sequence cut short would be read past
    // its end.
    if (n - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += length;
  }
  return true;
}

// Works apart from decode, so a request whose fields are refused still yields its id for the
// answer. A body too short to hold an id gives 0, the id also used by frames that answer no
// request.
std::uint32_t request_id(std::span<const std::uint8_t> body) {
  if (body.size() <= 4) return 0;
  return static_cast<std::uint32_t>(body[1]) | static_cast<std::uint32_t>(body[2]) << 8 |
         static_cast<std::uint32_t>(body[3]) << 16 | static_cast<std::uint32_t>(body[4]) << 24;
}

std::optional<Request> decode(std::span<const std::uint8_t> body, std::string* error) {
  if (body.size() <= 4) {
    *error = ends_inside;
    return std::nullopt;
  }
  Reader reader(body, error);
  Request request;
  // Leftover bytes refuse the whole request, even when every field was read well.
  if (!read_fields(reader, body[0], &request) || !reader.at_end()) return std::nullopt;
  return request;
}

Frame::Frame(std::uint8_t kind, std::uint32_t id) {
  // Holds the place of the length, which is unknown until finish.
  bytes_.assign(4, '\0');
  u8(kind);
  u32(id);
}

Frame& Frame::u8(std::uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}
Frame& Frame::u16(std::uint16_t value) {
  for (int i = 0; i < 2; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}
Frame& Frame::u32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}
Frame& Frame::u64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  return *this;
}
Frame& Frame::bytes(std::string_view value) {
  u32(static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
  return *this;
}
Frame& Frame::texts(const std::vector<std::string>& values) {
  u32(static_cast<std::uint32_t>(values.size()));
  for (const std::string& value : values) bytes(value);
  return *this;
}

// One byte tells which form follows: 0 for no exit, 1 for a code, 2 for a signal name. An exit
// with code 1 becomes 01 01 00 00 00.
Frame& Frame::exit(const std::optional<Exit>& exit) {
  if (!exit) return u8(0);
  if (exit->by_signal) return u8(2).bytes(exit->signal);
  return u8(1).u32(static_cast<std::uint32_t>(exit->code));
}

// The field order is the wire layout. Input and handles are worked out first because they depend
// on the transport, but are written after it.
Frame& Frame::record(const Record& record) {
  bytes(record.key).u32(record.leader).u32(record.work);
  std::uint8_t input, handles;
  if (const auto* terminal = std::get_if<Terminal>(&record.transport)) {
    bytes(terminal->name.value_or(std::string()));
    // For a terminal, 1 means a handle is still held and 2 that none is; the handles byte is then
    // a count.
    input = terminal->handles.empty() ? 2 : 1;
    handles = static_cast<std::uint8_t>(terminal->handles.size());
  } else {
    const Pipes& pipes = std::get<Pipes>(record.transport);
    bytes({});
    // 1 means the input pipe is still held, 2 that one was given but is no longer held, 0 that
    // none was given.
    input = pipes.input ? 1 : pipes.input_given ? 2 : 0;
    // For pipes this is a bit set: output and input held without error gives 1 + 4 = 5.
    handles = (pipes.output ? 1 : 0) | (pipes.error ? 2 : 0) | (pipes.input ? 4 : 0);
  }
  bytes(record.birth).u8(std::holds_alternative<Terminal>(record.transport) ? 1 : 2).u8(record.pace).u8(input);
  exit(record.exit);
  if (record.usage) {
    u8(1).u64(record.usage->user).u64(record.usage->system).u64(record.usage->max_rss);
  } else {
    u8(0);
  }
  return u8(handles);
}

std::string Frame::finish() {
  // The length leaves out its own four bytes, as Control::frame expects: a done reply counts 5,
  // one kind byte and four id bytes.
  std::uint32_t n = static_cast<std::uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>(n >> (8 * i));
  // Moves the bytes out, so a Frame can be finished once.
  return std::move(bytes_);
}

std::string hello(std::uint32_t pid, std::uint32_t held, std::optional<std::uint64_t> limit,
                  const std::vector<std::string>& capabilities, std::optional<std::uint64_t> generation) {
  Frame frame(hello_kind, 0);
  frame.u32(pid).u32(held);
  // An optional number is a marker byte, followed by the number when the marker is 1.
  if (limit) frame.u8(1).u64(*limit); else frame.u8(0);
  frame.u8(4).u8(8).texts(capabilities).u32(0);
  if (generation) frame.u8(1).u64(*generation); else frame.u8(0);
  return frame.finish();
}

// Same layout as launched, but with id 0 because no request asked for it.
std::string held(const Record& record) { return Frame(held_kind, 0).record(record).u32(0).finish(); }

std::string launched(std::uint32_t id, const Record& record) {
  return Frame(launched_kind, id).record(record).u32(0).finish();
}

std::string done(std::uint32_t id) { return Frame(done_kind, id).finish(); }

std::string exited(std::string_view key, const std::optional<Exit>& exit) {
  return Frame(exited_kind, 0).bytes(key).exit(exit).finish();
}

std::string reaped(std::uint32_t id, const std::optional<Exit>& exit, const Usage& usage) {
  // Usage has no marker byte here, unlike in a record, because it is given for each reaped
  // execution.
  return Frame(reaped_kind, id).exit(exit).u64(usage.user).u64(usage.system).u64(usage.max_rss).finish();
}

std::string refused(std::uint32_t id, FailureKind kind, std::string_view message) {
  // The numeric value of the kind goes on the wire, so renumbering FailureKind changes the
  // protocol.
  return Frame(refused_kind, id).u8(static_cast<std::uint8_t>(kind)).bytes(message).finish();
}

std::string refused(std::uint32_t id, const Failure& failure) { return refused(id, failure.kind, failure.message); }

// Keeps the reply within max_body by shortening failure messages, not by dropping results. Earlier
// messages draw on the budget first, so later ones may become empty.
std::string paced(std::uint32_t id, const std::vector<Kept>& results) {
  std::uint64_t fixed = 0;
  // A failed result takes a state byte, a kind byte and a four-byte length besides its text;
  // others take the state byte alone.
  for (const Kept& kept : results) fixed += kept.state == Kept::failed ? 6 : 1;
  // Nine covers kind, id and count. One failed and one other result give fixed 7, leaving max_body
  // - 16 for text.
  std::uint64_t budget = 9 + fixed <= max_body ? max_body - 9 - fixed : 0;
  Frame frame(paced_kind, id);
  frame.u32(static_cast<std::uint32_t>(results.size()));
  for (const Kept& kept : results) {
    frame.u8(kept.state);
    if (kept.state != Kept::failed) continue;
    const std::string& text = kept.failure.message;
    // If the cut falls inside a UTF-8 character, it moves back to that character's start. For C3
    // A9 and a budget of 1, the byte at 1 is a continuation, so the length becomes 0.
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(budget, text.size()));
    while (length < text.size() && length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    budget -= length;
    frame.u8(static_cast<std::uint8_t>(kept.failure.kind)).bytes(std::string_view(text).substr(0, length));
  }
  return frame.finish();
}

}  // namespace frames
