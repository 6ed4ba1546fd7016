// The holder's whole state and its event loop: it starts the logic, serves its
// requests, announces held executions to every new logic, restarts it with
// back-off when it ends, and moves to prepared bundles: a new logic command
// line on the running image, or a hand-over to another holder image.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "control.h"
#include "frames.h"
#include "handover.h"
#include "platform.h"
#include "table.h"

// A launch between its spawn and its settle.
struct Starting {
  Record record;
  std::uint32_t id = 0;
};

// A verifying holder at work: for a prepare request, or before the holder
// follows a next bundle of another image on its own (a logic's status 75, or
// the restart policy past five failures), which waits with the logic's start
// until the verifier has answered.
struct Preparation {
  enum class Then { answer, follow, fall_forward };
  Prepared prepared;
  std::uint32_t id = 0;
  pid_t verifier = -1;
  Then then = Then::answer;
  // The restart delay a fall-forward that comes to nothing goes on with.
  std::uint64_t delay = 0;
};

// The old logic command line and the bundle of a same-image activation, kept
// until the new logic reports ready.
struct Rollback {
  std::vector<std::string> logic_argv;
  Prepared prepared;
};

namespace posix {
class Posix;
}

class Holder;

namespace holder {

// Lets a test stand between the holder and the real platform.
using Wrap = std::function<std::unique_ptr<Platform>(posix::Posix& platform)>;

// The program after its trampoline check: the start of ARGS (the command line
// after the program name) and the holder's run. Gives the exit status, or the
// message that ends it with status 1.
std::variant<int, std::string> run(const std::vector<std::string>& args, const Wrap& wrap = nullptr);

}  // namespace holder

class Holder {
 public:
  static constexpr std::uint64_t healthy_run_ms = 10000;
  static constexpr std::uint64_t departure_ms = 10000;
  static constexpr std::uint64_t preparation_ms = 10000;

  enum class Channel { none, attached, departing };

  // What a holder starts with: a command line, or what the previous holder carried.
  struct Initial {
    std::optional<std::uint64_t> generation;
    std::vector<std::string> logic_argv;
    std::optional<Prepared> prepared;
    Table table;
    std::vector<pid_t> discarded;
    std::vector<Prepared> turned_back;
    // A successor seals the hand-over at its first successful logic start.
    bool seal_at_start = false;
  };

  Holder(Platform& platform, std::vector<std::string> logic_argv);
  Holder(Platform& platform, Initial initial);

  // The event loop: gives the exit status, or the message of a failed wait.
  std::variant<int, std::string> run();

  // Pieces of the loop, public so that tests can drive them one by one.
  std::optional<int> end_check() const;
  void handle(std::uint64_t word);
  void start();
  void children();
  void pause(bool immediate);
  void detach(std::optional<std::string> reason);
  void send(std::string bytes, std::vector<sys::Handle> handles = {});
  // Settles the launch whose launch channel is FD, on each of its readinesses.
  void started(int fd);

  Table& table() { return table_; }
  Channel channel() const { return channel_; }
  int channel_fd() const { return control_ ? control_->fd() : -1; }
  pid_t logic_pid() const { return logic_pid_; }
  std::uint32_t failures() const { return failures_; }
  bool deferred_start() const { return deferred_start_; }
  bool vacating() const { return vacate_; }
  std::optional<int> finished() const { return finished_; }
  std::optional<std::uint64_t> generation() const { return generation_; }
  std::map<int, Starting>& starting() { return starting_; }
  const std::optional<Prepared>& prepared() const { return prepared_; }
  const std::vector<Prepared>& turned_back() const { return turned_back_; }
  const std::optional<Preparation>& preparation() const { return preparation_; }
  const std::optional<Rollback>& rollback() const { return rollback_; }
  const std::vector<pid_t>& discarded() const { return discarded_; }
  bool activating() const { return activate_; }
  bool ready_seen() const { return ready_seen_; }

 private:
  void read_channel();
  void dispatch(std::uint32_t id, frames::Request& request);
  void refuse(std::uint32_t id, const Failure& failure);
  void refuse(std::uint32_t id, FailureKind kind, const std::string& message);
  void reject_launch(std::uint32_t id, const Failure& failure, std::optional<pid_t> pid);
  bool collect(pid_t pid);
  void drop_control();
  void end_logic(int status);
  // Arms the restart timer; a failure is written and gives false.
  bool arm_restart(std::uint64_t delay);
  // Activates a prepared bundle: true when the logic's command line switched
  // to it on the running image. A hand-over to another image does not return.
  bool activate(Prepared prepared);
  // The next bundle's entry, unless it was turned back.
  std::optional<Prepared> candidate();
  // Starts the verification of NEXT when its holder is another image, to go
  // on as THEN says once it answered; false when there is nothing to verify
  // (the running image, or a bundle the activation itself refuses).
  bool verify_first(const Prepared& next, Preparation::Then then, std::uint64_t delay = 0);
  // Goes on after the verification of a bundle the holder follows on its own;
  // REFUSAL tells why it is not followed.
  void followed(Preparation preparation, std::optional<Failure> refusal);
  // Gives up on the standing bundle: activates NEXT, or where there is none or
  // its activation fails, puts the prior bundle back, or restarts after DELAY.
  void fall_forward(std::optional<Prepared> next, std::uint64_t delay);
  // Puts the prior bundle of a same-image activation back and starts its
  // logic; false when there is none to put back or it cannot stand again.
  bool roll_back();
  // The next start after DELAY.
  void restart_after(std::uint64_t delay);
  void verified();
  // Answers the request of PREPARATION, or goes on after it as its Then says;
  // REFUSAL tells why its bundle is not taken.
  void settle(Preparation preparation, std::optional<Failure> refusal);
  // Starts the verifier of PREPARATION's bundle and bounds its answer in time;
  // a verifier that cannot start or be bounded settles PREPARATION at once.
  void await_verifier(Preparation preparation);
  void prepared_timed_out();
  // Drops a pending preparation whose request can no longer be answered; its
  // verifier is reaped later and otherwise ignored.
  void abandon_preparation();
  // Kills a verifier whose answer is no longer awaited.
  void end_verifier(pid_t pid);
  // The successor's first logic start failed with MESSAGE.
  void turn_back_from_start(const std::string& message);
  handover::Encoded encode() const;
  Record* held(std::uint32_t id, const std::string& key);
  // held, and refused with kind 3 once its leader was reaped (its pid may be reused).
  Record* unreaped(std::uint32_t id, const std::string& key);

  void on(std::uint32_t id, frames::Launch& request);
  void on(std::uint32_t id, frames::Act& request);
  void on(std::uint32_t id, frames::CloseInput& request);
  void on(std::uint32_t id, frames::Reap& request);
  void on(std::uint32_t id, frames::Release& request);
  void on(std::uint32_t id, frames::Vacate& request);
  void on(std::uint32_t id, frames::Ready& request);
  void on(std::uint32_t id, frames::Signal& request);
  void on(std::uint32_t id, frames::Check& request);
  void on(std::uint32_t id, frames::CloseOutput& request);
  void on(std::uint32_t id, frames::Pace& request);
  void on(std::uint32_t id, frames::Generation& request);
  void on(std::uint32_t id, frames::Prepare& request);
  void on(std::uint32_t id, frames::Activate& request);

  Platform& platform_;
  std::optional<std::uint64_t> generation_;
  std::vector<std::string> logic_argv_;
  std::optional<Prepared> prepared_;
  Table table_;
  std::vector<pid_t> discarded_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<Prepared> turned_back_;
  std::optional<Preparation> preparation_;
  std::optional<Rollback> rollback_;
  Channel channel_ = Channel::none;
  std::optional<Control> control_;
  std::uint64_t logic_started_ = 0;
  pid_t logic_pid_ = -1;
  // Successful logic starts: tells one channel from the next attached one.
  std::uint64_t logic_starts_ = 0;
  bool ready_since_start_ = false;
  std::optional<int> finished_;
  std::map<int, Starting> starting_;
  std::unordered_map<pid_t, std::pair<Failure, std::uint32_t>> waiting_refusals_;
  std::uint32_t failures_ = 0;
  bool deferred_start_ = false;
  bool vacate_ = false;
  bool activate_ = false;
  // Request 7 arrived since this holder started or since its last same-image
  // bundle switch.
  bool ready_seen_ = false;
  bool seal_at_start_ = false;
  // The policy answers a failed start: a start it asks for waits for the
  // restart timer.
  bool start_failed_ = false;
};
