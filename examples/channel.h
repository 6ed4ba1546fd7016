// The logic's side of the holder's channel, kept small for the example logic
// and the launch benchmark: request frames out, reply frames with their passed
// descriptors in.
//
// A frame is a u32 little-endian body length and the body: kind byte, u32
// request id, then the kind's fields. Bytes and texts are a u32 length and the
// bytes, lists a u32 count and the items, options a presence byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace channel {

enum Op : std::uint8_t { launch_op = 1, act_op = 2, reap_op = 4, release_op = 5, vacate_op = 6, ready_op = 7 };

enum Kind : std::uint8_t {
  hello_kind = 128,
  held_kind = 129,
  launched_kind = 130,
  done_kind = 131,
  reaped_kind = 132,
  refused_kind = 133,
  exited_kind = 134,
};

// Builds one request frame; finish() gives the bytes, length prefix included.
class Request {
 public:
  Request(Op op, std::uint32_t id);
  Request& u8(std::uint8_t value);
  Request& u16(std::uint16_t value);
  Request& u32(std::uint32_t value);
  Request& bytes(std::string_view value);
  Request& texts(const std::vector<std::string>& values);
  std::string finish();

 private:
  std::string out_;
};

// A launch on a new terminal of ROWS by COLUMNS, in the holder's working
// directory, at the normal pace.
std::string launch_terminal(std::uint32_t id, std::string_view key, const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, std::uint16_t rows, std::uint16_t columns);
// A request whose only field is the key (reap, release).
std::string keyed(Op op, std::uint32_t id, std::string_view key);
// A request without fields (vacate, ready).
std::string bare(Op op, std::uint32_t id);

// A leader's exit: "code N", "signal NAME", or empty while unknown.
using Exit = std::string;

// One held execution as the holder describes it.
struct Record {
  std::string key;
  std::uint32_t pid = 0;
  std::uint32_t work = 0;
  std::string terminal;  // slave device path, empty for pipes
  std::string birth;
  std::uint8_t transport = 0;  // 1 terminal, 2 pipes
  std::uint8_t pace = 0;
  std::uint8_t input = 0;
  Exit exit;
  bool reaped = false;
  std::uint8_t handles = 0;

  // How many descriptors travel with the frame that carries this record.
  int descriptors() const;
};

// One received frame. Descriptors are owned by the receiver of the frame.
struct Frame {
  std::string body;
  std::vector<int> fds;

  std::uint8_t kind() const;
  std::uint32_t id() const;
};

// Readers of the reply bodies; each gives nothing for a body that does not
// hold what its kind promises.
struct Hello {
  std::uint32_t pid = 0;
  std::uint32_t held = 0;
  std::vector<std::string> capabilities;
};
std::optional<Hello> hello(const std::string& body);
// held and launched
std::optional<Record> record(const std::string& body);
struct Refusal {
  std::uint8_t kind = 0;
  std::string message;
};
std::optional<Refusal> refusal(const std::string& body);
// exited: the key and the exit
std::optional<std::pair<std::string, Exit>> exited(const std::string& body);

// How many descriptors travel with the frame of BODY; nothing for a body that
// cannot be read.
std::optional<int> descriptors_of(const std::string& body);

// The logic's end of the channel (a stream socket, blocking or not).
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Writes the whole frame; false when the holder is gone or WAIT_MS passed.
  bool send(const std::string& frame, int wait_ms = 10000);
  // The next frame with its descriptors; nothing on end of stream, a broken
  // frame, an error or after WAIT_MS. *WHY says which.
  std::optional<Frame> receive(int wait_ms, std::string* why);

 private:
  // Cuts a complete frame out of the buffer, with its descriptors.
  std::optional<Frame> cut(std::string* why, bool* broken);

  int fd_;
  std::string buffer_;
  std::vector<int> pending_;  // received descriptors not yet given to a frame
};

}  // namespace channel
