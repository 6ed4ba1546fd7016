// An auderin child for the benchmarks: frames to its standard input, its
// lines from its standard output.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace bench {

std::string frame(const std::string& header, const std::string& payload = "");
std::string read_file(const std::string& path);

class Auderin {
 public:
  // Starts AUDERIN --silero SILERO --threads THREADS; `quiet` sends its
  // standard error (whisper.cpp's messages) to /dev/null.
  Auderin(const std::string& program, const std::string& silero, const std::string& threads, bool quiet = false);
  ~Auderin();
  Auderin(const Auderin&) = delete;
  Auderin& operator=(const Auderin&) = delete;

  bool send(const std::string& bytes);
  // Lines until one of the given type, which is returned; an error line or
  // the end of the output gives the empty text (the error is told).
  std::string until(const std::string& type);
  // Lines until one of either type; the type met is returned.
  std::string until_either(const std::string& first, const std::string& second);
  // Closes its input and waits; true for a clean exit.
  bool finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

}  // namespace bench
