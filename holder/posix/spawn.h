// Launching an execution: the holder spawns its own launch image as a
// trampoline with the execution's terminal or pipes on descriptors 0 to 2 and
// a startup socket on descriptor 4, sends the launch environment over that
// socket, and learns from it whether the program was executed.
//
// The startup socket carries, holder to trampoline, a u64 little-endian byte
// count N and then N bytes: every environment entry followed by one zero byte;
// then the holder shuts its side down. Back comes nothing (the exec closed the
// trampoline's end) or a four-byte little-endian error number of the step that
// failed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "sys.h"
#include "table.h"

namespace spawn {

// The trampoline's end of the startup socket.
inline constexpr int startup_descriptor = 4;

// The launch environment as it travels on the startup socket.
std::string encode_environment(const std::vector<std::string>& entries);

// The trampoline: `custorel --launch pty|pipes LIMIT PROGRAM ARGS...`, with
// ARGC and ARGV as main received them. Reads the environment from descriptor
// 4, sets up the process and executes PROGRAM; returns (with 1) only when a
// step failed, after writing that step's error number to descriptor 4.
int enter(int argc, char* const argv[]);

// The request after its texts were checked to hold no NUL.
struct Program {
  std::string path;               // executed as it stands: no search of PATH
  std::vector<std::string> argv;  // the full vector, argv[0] included; may be empty
  std::vector<std::string> environment;
  std::optional<std::string> cwd;
};

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
};

// Standard input of a pipe execution.
enum class Input : std::uint8_t { null_device = 0, holders = 1, pipe = 2 };

using TransportRequest = std::variant<TerminalSize, Input>;

// The file that is spawned as the trampoline and the argv[0] it is given.
struct LaunchImage {
  std::string path;
  std::string name;
};

// What a spawn hands back.
struct Spawned {
  std::string birth;  // "seconds:microseconds" since boot
  Transport transport;
  pid_t leader = -1;
  pid_t work = -1;
  std::uint8_t pace = 0;  // the pace that really took effect
};

// The holder's side of one startup socket, from the spawn until it settles.
struct Status {
  sys::Fd socket;           // non-blocking, close-on-exec
  std::string environment;  // the encoded launch environment
  std::size_t sent = 0;
  bool ended = false;  // the write side was shut down
  unsigned char bytes[4] = {};
  int count = 0;  // status bytes read
};

// A failed launch: the message with its system error (whose number gives the
// refusal's kind) and the pid of a child that was spawned and then killed,
// which must be reaped before the launch is refused.
struct LaunchFailure {
  sys::Error error;
  std::optional<pid_t> killed;
};

struct Child {
  Spawned spawned;
  Status status;
};

// Spawns the trampoline for PROGRAM with its transport set up, and applies
// PACE (0 normal, 1 nice 10, 2 batch scheduling with idle I/O) to it before it
// can execute anything. LIMIT is the children's soft descriptor limit.
std::variant<Child, LaunchFailure> child(const LaunchImage& image, const Program& program,
                                         const TransportRequest& transport, std::uint8_t pace, std::uint64_t limit);

// One step of the startup conversation, on every readiness of the launch
// channel: sends what the socket takes of the environment, then ends the
// write side and turns the channel's write readiness off through
// SWITCH_WRITE (descriptor, on; gives 0 or an error number), then reads the
// status. After `failed` the caller kills the work and the leader.
struct Settled {
  enum Progress { started, not_yet, failed } progress = not_yet;
  sys::Error error;  // for failed
};
using WriteSwitch = std::function<int(int descriptor, bool on)>;
Settled settle(Status& status, const WriteSwitch& switch_write);

// The failure when the launch channel cannot be registered for readiness: the
// child is abandoned and its descriptors dropped.
LaunchFailure unwatched(Child child, int error);

// A pseudo-terminal of the given size: both ends close-on-exec, and the
// slave's device path.
struct Pty {
  sys::Fd master;
  sys::Fd slave;
  std::string path;
};
sys::Result<Pty> terminal(std::uint16_t rows, std::uint16_t columns);

// SIGKILL to the process group, then to the leader; results are ignored.
void abandon(pid_t pid);

// The failure of making a pipe: "pipe: ...".
sys::Error failed(int error);

}  // namespace spawn
