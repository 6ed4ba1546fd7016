// The real platform: the holder's operations on Linux, and the start-up that
// makes it (ground, claim, event queue, diagnostic pipe).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include "common/lossy.h"
#include "linux/events.h"
#include "platform.h"
#include "posix/image.h"
#include "posix/output.h"
#include "posix/spawn.h"
#include "posix/succession.h"

namespace posix {

// One write on the channel, passing HANDLES as one SCM_RIGHTS message with the
// first bytes; never raises SIGPIPE.
Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles);

// The limits and capabilities of a grounded process.
struct Ground {
  std::uint64_t own_limit = 0;
  std::uint64_t children_limit = 0;
  std::vector<std::string> capabilities;
};

// Prepares the process: descriptors 0-2 open, the descriptor limit raised,
// an empty signal mask, SIGPIPE ignored, SIGCHLD default, its own session.
std::optional<std::string> ground(const std::string& state_directory, Ground* ground);

// Takes the writer claim of the state directory: the claim's descriptor, or
// held (another process has it), or a message.
enum class Claimed { taken, held, failed };
Claimed claim(const std::string& state_directory, sys::Fd* fd, std::string* message);

// A verifying start: ground, the carried table (into *TABLE), and an event
// queue made and closed again. Gives nothing, or the message.
std::optional<std::string> verifying(const succession::Inherited& inherited, std::string* table);

// Keeps a descriptor that a carried table names: it must be open, and it is
// made close-on-exec. Gives nothing, or why not.
std::optional<std::string> keep_handle(std::uint64_t fd);

// The children of this process, alive or not yet reaped; among them those an
// earlier image of it made.
std::vector<pid_t> children();

// Invalid UTF-8 shown with replacement characters.
using common::lossy;

// The launch request as the spawn takes it, or the failure "{what} carries a
// NUL" (kind 7) for the first text that holds a zero byte: the program path,
// an argument, an environment entry, the cwd, in that order.
std::variant<spawn::Program, Failure> text(const frames::Launch& request);

class Posix : public Platform {
 public:
  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(pid_); }
  std::optional<std::uint64_t> own_limit() override;
  const std::vector<std::string>& capabilities() override { return ground_.capabilities; }
  sys::Handle claim() override { return claim_; }
  std::uint64_t now_ms() override;

  std::optional<std::string> start_logic(const std::vector<std::string>& argv, pid_t* pid, sys::Fd* channel) override;
  void forget(int fd) override { queue_.forget(fd); }
  Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles) override {
    return posix::send(fd, bytes, handles);
  }
  int write_interest(int fd, bool on) override { return queue_.write(fd, on); }
  int arm(event::Timer timer, std::uint64_t ms) override { return queue_.arm(timer, ms); }
  std::optional<std::string> wait(std::vector<std::uint64_t>* events) override;
  void drain_capture() override;

  std::optional<Failure> act(pid_t pid, frames::Target target, std::uint8_t step) override;
  std::optional<Failure> signal(pid_t pid, frames::Target target, const std::string& name) override;
  frames::Kept pace(std::uint32_t pid, const std::string& birth, std::uint8_t launch_pace, std::uint8_t wanted) override;
  Reaping reap(pid_t pid) override;
  std::optional<Exit> probe(pid_t pid) override;
  void close(std::vector<sys::Handle> handles) override { handles.clear(); }
  void kill(pid_t pid, int signal) override;
  std::optional<std::string> keep_handle(std::uint64_t fd) override { return posix::keep_handle(fd); }
  void seal() override;
  std::optional<Failure> launch(const frames::Launch& request, Record* record, int* channel, pid_t* killed) override;
  Settling settle(int channel) override;
  void message(const std::string& line) override { output::message(line); }

  std::variant<bool, Failure> differs(const std::string& part) override;
  std::variant<std::monostate, Prepared, Failure> entry() override { return succession::entry(state_dir_); }
  std::optional<Failure> rotate() override { return succession::rotate(state_dir_); }
  std::optional<Failure> restore(bool* exchanged) override {
    return succession::restore(state_dir_, succession::kernel_moves(), exchanged);
  }
  std::variant<pid_t, Failure> prepare(const std::string& part, const std::string& table,
                                      const std::vector<sys::Handle>& handles) override;
  bool accepted(pid_t verifier) override;
  std::string replace(const std::string& part, const std::string& table,
                      const std::vector<sys::Handle>& handles) override;
  std::string retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason) override;

  // The normal start: STATE_DIR and the logic's command line. Gives the
  // platform, or *held when another process has the claim, or a message.
  static std::optional<std::string> open(const std::string& state_directory, std::unique_ptr<Posix>* platform,
                                         bool* held);

  // A successor or returned start: ground, the inherited claim, the carried
  // TABLE as the start read it (a failed read fails here), the launch image,
  // the event queue and the diagnostic pipe. A failure gives the message of
  // the retreat to the prior holder, which a successor only gets back when
  // even that failed.
  static std::optional<std::string> inherit(const succession::Inherited& inherited,
                                            const sys::Result<std::string>& table, std::unique_ptr<Posix>* platform);

  // Sends SIGNAL to the leader or the work (a failure names the target as sent).
  std::optional<Failure> send_signal(pid_t pid, frames::Target target, int signal);

 private:
  Posix() = default;
  // What every start sets up once it holds the claim: the launch image (of
  // state_dir_), the event queue and the pid.
  std::optional<std::string> equip();

  Ground ground_;
  std::string state_dir_;
  std::optional<succession::Inherited> inherited_;
  // The carried table of a succession start, until the seal.
  sys::Fd carried_table_;
  sys::Handle claim_;
  Queue queue_;
  std::optional<output::Capture> capture_;
  std::optional<Image> image_;
  // The startup conversations of launches not yet settled, by launch channel.
  std::map<int, spawn::Status> launches_;
  // Verifying holders not yet asked about, by pid.
  std::map<pid_t, succession::Verifier> verifiers_;
  pid_t pid_ = 0;
};

}  // namespace posix
