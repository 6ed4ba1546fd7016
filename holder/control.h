// The holder's side of the logic channel: the bytes read and not yet consumed,
// and the frames waiting to be written with the descriptors they pass.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform.h"
#include "sys.h"

// One queued frame. Its descriptor references go once its first chunk is sent:
// from then on the kernel carries the descriptors in the message.
struct Out {
  std::string bytes;
  std::vector<sys::Handle> handles;
  std::size_t written = 0;
};

class Control {
 public:
  static constexpr std::size_t read_size = 65536;
  // The most that fill lets the input hold: short of one largest frame, then one read.
  static constexpr std::size_t most_buffered = 4 + frames::max_body + read_size;

  explicit Control(sys::Fd channel) : channel_(std::move(channel)) {}

  int fd() const { return channel_.get(); }

  // ready: a frame can be cut (or its length ends the channel); the socket may
  // hold more, which the level-triggered read registration reports again.
  enum class Filled { drained, closed, failed, ready };
  // Reads through BUFFER (read_size bytes) until the socket is empty or a frame
  // can be cut, so a logic that writes without end cannot grow the input.
  Filled fill(std::span<std::uint8_t> buffer, std::string* error);
  // Appends received bytes (fill's step, also used on its own by the fuzz target).
  void take(std::span<const std::uint8_t> bytes);

  enum class Cut { frame, none, failed };
  // Cuts the next complete frame body out of what was read.
  Cut frame(std::vector<std::uint8_t>* body, std::string* error);
  // Whether frame gives a body or a channel error now rather than nothing yet.
  bool cuttable() const;
  // Bytes held by the input, consumed or not.
  std::size_t buffered() const { return input_.size(); }
  // Removes the bytes consumed by frame.
  void compact();

  void queue(std::string bytes, std::vector<sys::Handle> handles);
  // Writes queued frames while the socket takes them; gives a channel error.
  // Once a queue of give_back_at frames or more has drained, its memory goes
  // back to the system: a logic that stops reading may make replies pile up
  // without limit, but not keep the holder large after it read them.
  std::optional<std::string> flush(Platform& platform);
  static constexpr std::size_t give_back_at = 4096;

  std::size_t queued() const { return queue_.size(); }
  bool write_interest() const { return write_interest_; }

 private:
  sys::Fd channel_;
  std::vector<std::uint8_t> input_;
  std::size_t start_ = 0;
  std::deque<Out> queue_;
  // The most frames queued at once since the queue last drained.
  std::size_t peak_ = 0;
  bool write_interest_ = false;
};
