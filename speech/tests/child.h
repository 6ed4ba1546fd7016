// The real auderin as a child process with pipes on its three standard
// descriptors, for tests that speak its protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test {

using Json = nlohmann::ordered_json;

std::string env(const char* name);
std::string fixture(const std::string& name);
std::vector<std::uint8_t> read_file(const std::string& path);
// The auderin of this build tree.
std::string program();

// A big-endian length-prefixed frame.
std::string frame(const Json& header, const std::string& payload = "");
std::string frame_text(const std::string& header, const std::string& payload = "");
std::string pcm(const std::vector<std::int16_t>& samples);
std::string pcm_file(const std::string& name);

class Child {
 public:
  // `path` runs another copy of the program instead of the built one.
  explicit Child(const std::vector<std::string>& args, bool ignore_sigpipe = false, std::string path = program());
  ~Child();

  void send(const std::string& bytes);
  void close_input();
  void close_output();
  // The next line, or nothing when output ended or the deadline passed.
  std::optional<Json> line(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  std::string raw_line(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Every remaining line until the output ends.
  std::vector<Json> rest(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // The exit status, or -signal when a signal ended it; -1000 on timeout.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Blocks until the child has used `cpu` more processor time than when it
  // was called (a sign that a model is running); false at the deadline.
  bool busy_for(std::chrono::milliseconds cpu, std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace test
