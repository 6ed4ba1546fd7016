// The operations the holder's policy needs of the system. The real platform
// (posix/backend) speaks to Linux; the tests drive the same policy with a fake
// platform and a manual clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "frames.h"
#include "sys.h"
#include "table.h"

// The event word: bits 0-7 the kind, bits 8-15 the timer of a timer event,
// bits 32-63 the descriptor of a readable or writable event.
namespace event {
enum Kind : std::uint8_t { readable = 0, writable = 1, child = 2, timer = 3 };
enum Timer : std::uint8_t { restart = 0, preparation = 1, departure = 2 };

constexpr std::uint64_t word(Kind kind, int fd = 0, std::uint8_t timer = 0) {
  return kind | std::uint64_t{timer} << 8 | std::uint64_t{static_cast<std::uint32_t>(fd)} << 32;
}
constexpr Kind kind_of(std::uint64_t word) { return static_cast<Kind>(word & 0xff); }
constexpr Timer timer_of(std::uint64_t word) { return static_cast<Timer>((word >> 8) & 0xff); }
constexpr int fd_of(std::uint64_t word) { return static_cast<int>(word >> 32); }
}  // namespace event

// What reaping a child gave.
struct Reaping {
  enum State { not_yet, reaped, failed } state = not_yet;
  Exit exit;
  Usage usage;
  Failure failure;
  int error = 0;  // the error number of a failed reap
};

// What one step of a launch's startup conversation gave.
struct Settling {
  enum State { started, not_yet, failed } state = not_yet;
  Failure failure;
};

// The result of one write on the channel.
struct Sent {
  enum State { accepted, would_block, failed } state = accepted;
  std::size_t count = 0;
  std::string error;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Identity and what hello reports.
  virtual std::uint32_t own_pid() = 0;
  virtual std::optional<std::uint64_t> own_limit() = 0;
  virtual const std::vector<std::string>& capabilities() = 0;
  virtual sys::Handle claim() = 0;
  // Milliseconds of the monotonic clock.
  virtual std::uint64_t now_ms() = 0;

  // Starts the logic with its end of a new channel on descriptor 3; gives its
  // pid and the holder's end (registered for reading), or a message.
  virtual std::optional<std::string> start_logic(const std::vector<std::string>& argv, pid_t* pid, sys::Fd* channel) = 0;
  // Removes a descriptor from the event queue; called before it is closed.
  virtual void forget(int fd) = 0;
  virtual Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles) = 0;
  // Watches writability of FD or stops; gives 0 or an error number.
  virtual int write_interest(int fd, bool on) = 0;
  // Arms a one-shot timer, replacing an armed one; gives 0 or an error number.
  virtual int arm(event::Timer timer, std::uint64_t ms) = 0;
  // Waits for events and appends their words, or gives a message.
  virtual std::optional<std::string> wait(std::vector<std::uint64_t>* events) = 0;
  // Drains the logic's captured output completely (the end of the run).
  virtual void drain_capture() = 0;

  // Process operations.
  virtual std::optional<Failure> act(pid_t pid, frames::Target target, std::uint8_t step) = 0;
  virtual std::optional<Failure> signal(pid_t pid, frames::Target target, const std::string& name) = 0;
  virtual frames::Kept pace(std::uint32_t pid, const std::string& birth, std::uint8_t launch_pace,
                            std::uint8_t wanted) = 0;
  virtual Reaping reap(pid_t pid) = 0;
  // The exit of a leader without reaping it.
  virtual std::optional<Exit> probe(pid_t pid) = 0;
  virtual void close(std::vector<sys::Handle> handles) = 0;
  virtual void kill(pid_t pid, int signal) = 0;
  virtual std::optional<std::string> keep_handle(std::uint64_t fd) = 0;
  // Ends a succession once this holder stands: the rescue disarmed, the
  // inherited claim kept from children, the carried table closed.
  virtual void seal() = 0;

  // Spawns the launch trampoline for REQUEST: fills RECORD (all but its key)
  // and *CHANNEL, the launch channel's descriptor, already watched for reading
  // and writing. A failure sets *KILLED to the pid of a child that was spawned
  // and then killed, which must be reaped before the refusal goes out.
  virtual std::optional<Failure> launch(const frames::Launch& request, Record* record, int* channel,
                                        pid_t* killed) = 0;
  // One step of the startup conversation on CHANNEL, on each of its
  // readinesses; after started or failed the channel is closed.
  virtual Settling settle(int channel) = 0;

  // Bundles of the state directory.
  // Whether the holder at PART in bundle.next is another image than the
  // running one; a failure when it cannot be read, or when others than the
  // holder's user may change it or the bundle it comes in.
  virtual std::variant<bool, Failure> differs(const std::string& part) = 0;
  // holder.entry of bundle.next; nothing when there is none.
  virtual std::variant<std::monostate, Prepared, Failure> entry() = 0;
  virtual std::optional<Failure> rotate() = 0;
  // *EXCHANGED tells whether bundle.prior and bundle were exchanged, which a
  // failure of the rename that follows leaves in place.
  virtual std::optional<Failure> restore(bool* exchanged) = 0;

  // Hand-over to the holder of another bundle.
  // Starts the holder at PART in bundle.next with `--verify` on TABLE, with
  // "/dev/null" at the numbers of HANDLES; gives its pid.
  virtual std::variant<pid_t, Failure> prepare(const std::string& part, const std::string& table,
                                              const std::vector<sys::Handle>& handles) = 0;
  // Whether the verifier VERIFIER wrote its acceptance of the table it was
  // given; asked once for every verifier, which is then forgotten.
  virtual bool accepted(pid_t verifier) = 0;
  // Replaces this process by the holder at PART in bundle, which inherits
  // TABLE, HANDLES and the claim; returns only when that failed, with why.
  virtual std::string replace(const std::string& part, const std::string& table,
                              const std::vector<sys::Handle>& handles) = 0;
  // Gives control back to the prior holder, handing it DESCRIPTORS; returns
  // when it cannot, with the message (a holder that is no successor gives
  // REASON back).
  virtual std::string retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason) = 0;

  // One diagnostic line ("custorel: ...").
  virtual void message(const std::string& line) = 0;
};
