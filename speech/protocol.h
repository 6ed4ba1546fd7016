// auderin's input frames: the length-prefixed reader, the checks every frame
// passes before anything acts on it, and the exception that carries every
// protocol violation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t max_header_bytes = 65536;
inline constexpr std::uint32_t max_payload_bytes = 67108864;

class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Frame {
  Json header;
  std::vector<std::uint8_t> payload;
};

// A blocking byte source. read returns the bytes it stored (at least 1), 0 at
// the end of the input, or -1 on a read error.
class Input {
 public:
  virtual ~Input() = default;
  virtual long read(void* into, std::size_t size) = 0;
};

// Reads a descriptor, retrying interrupted reads.
class FdInput : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  long read(void* into, std::size_t size) override;

 private:
  int fd_;
};

// Reads bytes held in memory (tests and the fuzz target).
class MemoryInput : public Input {
 public:
  MemoryInput(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  long read(void* into, std::size_t size) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One frame, or nothing at a clean end of input (exactly between frames).
std::optional<Frame> read_frame(Input& input);

// Keys are compared byte-wise; std::string's ordering is exactly that.
void expect_keys(const Json& header, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {});
std::string text_field(const Json& header, std::string_view key);
std::vector<float> samples_of(const std::vector<std::uint8_t>& payload);
// Converts the whole samples of a PCM payload onto the end of `into`, growing
// it once.
void append_samples(const std::vector<std::uint8_t>& payload, std::vector<float>& into);

// What a checked frame asks for.
enum class Kind { quit, vad_open, vad_audio, vad_reset, vad_end, vad_close, load, unload, cancel, transcribe };

struct Message {
  Kind kind = Kind::quit;
  std::string id;
  std::string stream;
  std::string path;
  std::optional<std::string> language;
  std::vector<float> samples;          // transcribe
  std::vector<std::uint8_t> bytes;     // vad.audio, moved out of the frame
};

// Applies every check in its order; the first that fails raises its
// ProtocolError. The frame's payload is moved into the message.
Message check_frame(Frame&& frame);

}  // namespace engine
