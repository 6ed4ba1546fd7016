/*
 * Starts an execution in two stages that share a Status. The first, child, collects the descriptor
 * actions, spawns the launch image and applies the pace while the trampoline still waits for its
 * environment. The second, settle, sends that environment and reads the answer, and can be called
 * again wherever the non-blocking socket made it stop. When child or unwatched fails with a
 * process already spawned, it kills that process and returns its pid; a failure before the spawn
 * carries no pid.
 */
#include "posix/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/birth.h"
#include "linux/kernel.h"
#include "linux/spawner.h"
#include "posix/backend.h"

namespace spawn {

std::string encode_environment(const std::vector<std::string>& entries) {
  // The count includes one zero byte for each entry but not the eight bytes of the count itself.
  // {"A=1", "B="} gives 4 + 3 = 7, so 15 bytes travel. An empty list still gives eight zero bytes,
  // so the trampoline receives a count in that case too.
  std::uint64_t size = 0;
  for (const std::string& entry : entries) size += entry.size() + 1;
  std::string bytes;
  bytes.reserve(8 + size);
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((size >> shift) & 0xff));
  for (const std::string& entry : entries) {
    bytes += entry;
    bytes.push_back('\0');
  }
  return bytes;
}

namespace {

sys::Error system_error(std::string_view context, int error) {
  // The number is adjusted before both uses, so the text and the stored number speak of the same
  // error.
  error = sys::usable(error);
  return sys::Error{error, sys::context_error(context, error)};
}

// The after-spawn step: the holder's descriptors non-blocking, the birth, the
// pace (background by the same code as a later pace request) and the work. Linux cannot mark the input pipe against SIGPIPE; the
// holder never writes to it, and the logic's writes guard themselves.
std::optional<sys::Error> after_spawn(Spawned& spawned, std::uint8_t pace) {
  for (const sys::Handle& handle : transport_handles(spawned.transport))
    if (int error = sys::set_nonblocking(handle->get())) return system_error("fcntl O_NONBLOCK", error);

  pid_t pid = spawned.leader;
  common::Birth birth;
  if (int error = common::birth_of_child(pid, &birth)) return system_error("process birth", error);
  // kernel::tempo below takes this text together with the pid, so the birth has to be read before
  // the pace is applied.
  spawned.birth = std::to_string(birth.seconds) + ":" + std::to_string(birth.micros);

  // The trampoline waits for its environment, so nothing has run yet: what is
  // set here holds from the program's first instruction.
  if (pace == 1 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10) == 0) spawned.pace = 1;
  // A pace that cannot be set does not fail the launch: spawned.pace stays 0 and so reports what
  // took effect.
  if (pace == 2) {
    bool changed = false;
    if (kernel::tempo(static_cast<std::uint32_t>(pid), spawned.birth, 2, 2, &changed) == 0) spawned.pace = 2;
    // Sent whether or not the pace was applied, because a child left stopped would never read its
    // environment.
    if (::kill(pid, SIGCONT) < 0) return system_error("resume the suspended child", sys::error_number());
  }

  // The spawn asks for a new session, and a session leader also leads its process group, so this
  // is normally the leader's own pid.
  pid_t work = ::getpgid(pid);
  if (work < 0) return system_error("getpgid", sys::error_number());
  spawned.work = work;
  return std::nullopt;
}

}  // namespace

sys::Error failed(int error) { return system_error("pipe", error); }

// The negative pid addresses the group that the leader heads. The second kill still reaches the
// leader if there is no such group. Neither call reaps, so the pid stays taken until the caller
// waits for it.
void abandon(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

sys::Result<Pty> terminal(std::uint16_t rows, std::uint16_t columns) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) < 0) return system_error("openpty", sys::error_number());
  // Both ends get their owner before the next step that can fail, so an early return closes them.
  Pty pty{sys::Fd(master), sys::Fd(slave), {}};
  for (int descriptor : {master, slave})
    if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) < 0) return system_error("fcntl FD_CLOEXEC", sys::error_number());
  char path[256];
  // ttyname_r returns its error number instead of leaving it in errno.
  if (int error = ::ttyname_r(slave, path, sizeof path)) return system_error("ttyname", error);
  pty.path = path;
  return pty;
}

std::variant<Child, LaunchFailure> child(const LaunchImage& image, const Program& program,
                                         const TransportRequest& transport, std::uint8_t pace, std::uint64_t limit) {
  auto fail = [](sys::Error error) { return LaunchFailure{std::move(error), std::nullopt}; };
  auto made = Spawner::create(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                              Spawner::cloexec_default);
  if (!made.ok()) return fail(made.error());
  Spawner& spawner = made.value();

  // Descriptors only the child needs; closed once the spawn has happened.
  std::vector<sys::Fd> close_list;
  Child result;
  Status& status = result.status;
  Spawned& spawned = result.spawned;
  sys::Fd child_end;
  if (int error = sys::socket_pair(&status.socket, &child_end)) return fail(system_error("startup socketpair", error));
  if (int error = sys::set_nonblocking(status.socket.get()))
    return fail(system_error("nonblocking startup socket", error));
  if (auto error = spawner.duplicate(child_end.get(), startup_descriptor)) return fail(*error);
  // The recorded action names this descriptor by number, so it must stay open until the spawn;
  // moving the owner keeps the number.
  close_list.push_back(std::move(child_end));

  std::string mode;
  if (const Input* input = std::get_if<Input>(&transport)) {
    mode = "pipes";
    sys::Fd output, output_write, error_read, error_write;
    if (int error = sys::pipe(&output, &output_write)) return fail(failed(error));
    if (int error = sys::pipe(&error_read, &error_write)) return fail(failed(error));
    if (auto error = spawner.duplicate(output_write.get(), 1)) return fail(*error);
    if (auto error = spawner.duplicate(error_write.get(), 2)) return fail(*error);
    close_list.push_back(std::move(output_write));
    close_list.push_back(std::move(error_write));
    Pipes pipes;
    if (*input == Input::null_device) {
      if (auto error = spawner.open(0, "/dev/null", O_RDONLY)) return fail(*error);
    } else if (*input == Input::holders) {
      // The child keeps the holder's own descriptor 0, and input_given stays false because there
      // is no pipe to write to.
      if (auto error = spawner.inherit(0)) return fail(*error);
    } else {
      sys::Fd input_read, input_write;
      if (int error = sys::pipe(&input_read, &input_write)) return fail(failed(error));
      if (auto error = spawner.duplicate(input_read.get(), 0)) return fail(*error);
      close_list.push_back(std::move(input_read));
      pipes.input = sys::share(std::move(input_write));
      pipes.input_given = true;
    }
    pipes.output = sys::share(std::move(output));
    pipes.error = sys::share(std::move(error_read));
    spawned.transport = std::move(pipes);
  } else {
    mode = "pty";
    const TerminalSize& size = std::get<TerminalSize>(transport);
    if (size.rows == 0 || size.columns == 0)
      return fail(sys::Error{EINVAL, "terminal geometry must be at least 1x1"});
    auto made_pty = terminal(size.rows, size.columns);
    if (!made_pty.ok()) return fail(made_pty.error());
    Pty& pty = made_pty.value();
    // The slave is opened by path in the child instead of being duplicated: on Linux a session
    // leader without a controlling terminal gets one by opening it without O_NOCTTY. Descriptors 1
    // and 2 then copy 0, so this action must come first.
    if (auto error = spawner.open(0, pty.path.c_str(), O_RDWR)) return fail(*error);
    if (auto error = spawner.duplicate(0, 1)) return fail(*error);
    if (auto error = spawner.duplicate(0, 2)) return fail(*error);
    close_list.push_back(std::move(pty.slave));
    Terminal terminal;
    terminal.handles.push_back(sys::share(std::move(pty.master)));
    terminal.name = std::move(pty.path);
    spawned.transport = std::move(terminal);
  }
  // After the descriptor actions, so that the device and /dev/null are opened
  // before the change of directory.
  if (program.cwd)
    if (auto error = spawner.chdir(program.cwd->c_str())) return fail(*error);

  // With pipes, limit 1024, path /bin/ls and argv {"ls", "-l"}, the words after the image name are
  // --launch pipes 1024 /bin/ls ls -l. An empty program.argv leaves the path as the last word.
  std::vector<std::string> argv{image.name, "--launch", mode, std::to_string(limit), program.path};
  argv.insert(argv.end(), program.argv.begin(), program.argv.end());
  status.environment = encode_environment(program.environment);

  auto spawn_result = spawner.spawn(image.path.c_str(), argv, {});
  // The holder's copies of the child's ends must go, on success and on failure. While one stayed
  // open, output and error would never reach their end, and settle would never see the startup
  // socket close.
  close_list.clear();
  if (!spawn_result.ok())
    return fail(system_error("posix_spawn " + posix::lossy(image.path), spawn_result.error().number));
  spawned.leader = spawn_result.value();
  if (auto error = after_spawn(spawned, pace)) {
    abandon(spawned.leader);
    return LaunchFailure{std::move(*error), spawned.leader};
  }
  return result;
}

LaunchFailure unwatched(Child child, int error) {
  abandon(child.spawned.leader);
  return LaunchFailure{system_error("the launch channel could not be watched", error), child.spawned.leader};
}

Settled settle(Status& status, const WriteSwitch& switch_write) {
  auto failure = [](std::string_view context, int error) {
    return Settled{Settled::failed, system_error(context, error)};
  };
  int socket = status.socket.get();
  // A later call resumes at status.sent. The loop is also passed over once the environment has
  // been released, because its size is then 0.
  while (status.sent < status.environment.size()) {
    ssize_t n = ::send(socket, status.environment.data() + status.sent, status.environment.size() - status.sent,
                       MSG_NOSIGNAL);
    if (n == 0) return failure("the launch environment could not be sent", EPIPE);
    if (n < 0) {
      // An empty Settled means not_yet: nothing is lost, and the next readiness continues from the
      // same byte.
      if (errno == EINTR || errno == EAGAIN) return Settled{};
      return failure("the launch environment could not be sent", sys::error_number());
    }
    status.sent += static_cast<std::size_t>(n);
  }
  if (!status.ended) {
    if (::shutdown(socket, SHUT_WR) < 0)
      return failure("the launch environment could not be ended", sys::error_number());
    if (int error = switch_write(socket, false)) return failure("the launch environment could not be ended", error);
    // Set only after both steps succeeded. From here on, calls go straight to reading, and the
    // encoded environment is no longer needed in memory.
    status.ended = true;
    std::string().swap(status.environment);
  }
  for (;;) {
    // Asks only for the bytes still missing. The count is below four here, since a fourth byte
    // returns from the loop.
    ssize_t n = ::recv(socket, status.bytes + status.count, sizeof status.bytes - status.count, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return Settled{};
      // A trampoline that ended before it read all of its environment resets
      // the socket instead of ending it: that too is the end of its status.
      if (errno != ECONNRESET) return failure("terminal startup", sys::error_number());
      n = 0;
    }
    // An end after one to three bytes is a broken status and gives EBADMSG.
    if (n == 0) return status.count == 0 ? Settled{Settled::started, {}} : failure("terminal startup", EBADMSG);
    status.count += static_cast<int>(n);
    if (status.count == 4) {
      std::uint32_t value = 0;
      // Starts at the highest byte because the number is little-endian: 02 00 00 00 gives 2.
      for (int i = 3; i >= 0; --i) value = (value << 8) | status.bytes[i];
      return failure("terminal startup", static_cast<int>(value));
    }
  }
}

}  // namespace spawn
