// The wire format of the logic channel: framing, the fourteen requests, the
// replies and the failure kinds. No state, no input or output.
//
// Frame: u32 little-endian body length N (1 to 4 MiB from the logic), then the
// body: kind byte, u32 request id, the kind's fields. Integers are
// little-endian; bytes and texts are a u32 length and the bytes; lists a u32
// count and the items; options a presence byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "table.h"

enum class FailureKind : std::uint8_t {
  key_taken = 1,
  no_such_key = 2,
  leader_reaped = 3,
  not_now = 4,
  no_such_pipe = 5,
  system = 6,
  invalid = 7,
  unsupported = 8,
  out_of_descriptors = 9,
  gone = 10,
  stale = 11,
  not_found = 12,
  denied = 13,
  time_out = 14,
};

// What a refusal carries and what every fallible platform operation returns.
struct Failure {
  std::string message;
  FailureKind kind = FailureKind::system;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// The failure kind of a system error number.
FailureKind kind_of(int error);

namespace sys {
// "context: description (os error N)" with the kind of the error number.
Failure failure(int error, std::string_view context);
}  // namespace sys

namespace frames {

inline constexpr std::uint32_t max_body = 4u * 1024 * 1024;

enum class Target : std::uint8_t { leader = 1, work = 2 };

struct Launch {
  std::string key;
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  bool terminal = false;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::uint8_t stdin_policy = 0;  // 0 /dev/null, 1 the holder's descriptor 0, 2 a new pipe
  std::uint8_t pace = 0;
};
struct Act {
  std::string key;
  Target target = Target::leader;
  std::uint8_t step = 0;  // SIGHUP, SIGINT, SIGTERM, SIGKILL
};
struct CloseInput { std::string key; };
struct Reap { std::string key; };
struct Release { std::string key; };
struct Vacate {};
struct Ready {};
struct Signal {
  std::string key;
  Target target = Target::leader;
  std::string name;
};
struct Check { std::string key; };
struct CloseOutput {
  std::string key;
  std::uint8_t output = 1;  // 1 standard output, 2 standard error
};
struct Paced {
  std::uint32_t pid = 0;
  std::string birth;
  std::uint8_t launch_pace = 0;
  std::uint8_t wanted = 0;
};
struct Pace { std::vector<Paced> entries; };
struct Generation { std::uint64_t value = 0; };
struct Prepare {
  std::string part;
  std::vector<std::string> argv;
};
struct Activate {};

// In operation order: the index plus one is the operation byte.
using Request = std::variant<Launch, Act, CloseInput, Reap, Release, Vacate, Ready, Signal, Check, CloseOutput, Pace,
                             Generation, Prepare, Activate>;

// The request id of a body: bytes 1 to 4, or 0 for a body too short to hold one.
std::uint32_t request_id(std::span<const std::uint8_t> body);

// Decodes one body (the N bytes after the length prefix). Gives the request,
// or the refusal's message in *error.
std::optional<Request> decode(std::span<const std::uint8_t> body, std::string* error);

bool is_utf8(std::string_view text);

// One outgoing frame under construction.
class Frame {
 public:
  Frame(std::uint8_t kind, std::uint32_t id);

  Frame& u8(std::uint8_t value);
  Frame& u16(std::uint16_t value);
  Frame& u32(std::uint32_t value);
  Frame& u64(std::uint64_t value);
  Frame& bytes(std::string_view value);
  Frame& texts(const std::vector<std::string>& values);
  Frame& exit(const std::optional<Exit>& exit);
  Frame& record(const Record& record);

  // The complete frame, length prefix included.
  std::string finish();

 private:
  std::string bytes_;
};

enum Reply : std::uint8_t {
  hello_kind = 128,
  held_kind = 129,
  launched_kind = 130,
  done_kind = 131,
  reaped_kind = 132,
  refused_kind = 133,
  exited_kind = 134,
  paced_kind = 135,
};

// One result of a pace entry.
struct Kept {
  enum State : std::uint8_t { unchanged = 0, changed = 1, failed = 2 } state = unchanged;
  Failure failure;
};

std::string hello(std::uint32_t pid, std::uint32_t held, std::optional<std::uint64_t> limit,
                  const std::vector<std::string>& capabilities, std::optional<std::uint64_t> generation);
std::string held(const Record& record);
std::string launched(std::uint32_t id, const Record& record);
std::string done(std::uint32_t id);
std::string exited(std::string_view key, const std::optional<Exit>& exit);
std::string reaped(std::uint32_t id, const std::optional<Exit>& exit, const Usage& usage);
std::string refused(std::uint32_t id, FailureKind kind, std::string_view message);
std::string refused(std::uint32_t id, const Failure& failure);
// Cuts failure texts so that the frame stays within max_body.
std::string paced(std::uint32_t id, const std::vector<Kept>& results);

}  // namespace frames
