// The only writer of auderin's standard output: one compact JSON object per
// line, flushed at once, lines never interleaved between threads.
#pragma once

#include <mutex>
#include <string>

#include "protocol.h"

namespace engine {

class Writer {
 public:
  // `fd` is standard output in the program; tests hand it a pipe.
  explicit Writer(int fd = 1) : fd_(fd) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void send(const Json& message);
  // {"type":"error", ...extra, "code":code, "message":message}
  void error(const Json& extra, const std::string& code, const std::string& message);

  // The line send writes for a message, without its line break. Text that is
  // not valid UTF-8 (a segment cut inside a character, a model path) has each
  // invalid sequence replaced by U+FFFD instead of failing.
  static std::string serialise(const Json& message);

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace engine
