// Real processes for the tests: an Xvfb of the test's own, programs with
// piped standard streams, and an exact XTest key driver.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace tactilo::testing {

using namespace std::chrono_literals;
// Every wait of the tests: long enough for a loaded machine.
constexpr auto patience = std::chrono::seconds(20);

class Process {
 public:
  // `env` entries are added to (or replace those of) the test's environment.
  // Standard error is read with readErrorLine when `errors` is set, and
  // goes to the null device otherwise.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          bool errors = false);
  ~Process();
  Process(const Process&) = delete;

  void write(const std::string& bytes);
  void closeInput();
  // The next line without its 0x0A, or none at the deadline or end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = patience);
  // The same for standard error.
  std::optional<std::string> readErrorLine(std::chrono::milliseconds limit = patience);
  // The exit status, or none when it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds limit = patience);
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
  };
  pid_t pid_ = -1;
  int in_ = -1;
  Stream out_, err_;
  bool reaped_ = false;
  int status_ = 0;
};

class Xvfb {
 public:
  // On a free display number that the server picks itself.
  explicit Xvfb(const std::vector<std::string>& extra = {});
  // On the given display number; ok() tells whether it started.
  Xvfb(int number, const std::vector<std::string>& extra);
  ~Xvfb();
  bool ok() const { return number_ >= 0; }
  std::string display() const { return ":" + std::to_string(number_); }
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int number_ = -1;
};

// A display number with no server, lock or socket at this moment.
int freeDisplayNumber();

class KeyDriver {
 public:
  explicit KeyDriver(const std::string& display);
  ~KeyDriver();
  // X key codes, sent exactly as given, each followed by a round trip.
  void press(int key);
  void release(int key);
  void tap(int key);
  // Turns the server's autorepeat on, with its delay and interval.
  void autoRepeat(int delayMs, int intervalMs);

 private:
  void* dpy_;
};

// tactilo's next envelope, or a null JSON at the deadline.
nlohmann::json nextMessage(Process& p, std::chrono::milliseconds limit = patience);

}  // namespace tactilo::testing
