/*
 * Carries out the holder's policy operations as Linux system calls. A start prepares the process,
 * takes or inherits the lock on writer.lock, then builds the image, event queue and output capture
 * that the later calls share; open does this for a fresh holder, inherit for one that took over by
 * exec. A launch puts its channel into the queue and into a map keyed by descriptor, and settle
 * looks it up there on each readiness until the launch has started or failed. Verifiers of a
 * hand-over are kept likewise, by pid, from prepare until accepted. Failures come back as values,
 * mostly with the text of the call that failed.
 */
#include "posix/backend.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frames.h"
#include "linux/kernel.h"
#include "linux/spawner.h"
#include "posix/rescue.h"
#include "posix/signals.h"

extern char** environ;

namespace posix {

// Makes one attempt and does not loop. A count below bytes.size() is still accepted, and the
// handles have gone along with those first bytes, so whoever sends the remainder must pass no
// handles with it.
Sent send(int fd, std::string_view bytes, const std::vector<sys::Handle>& handles) {
  ssize_t n;
  if (handles.empty()) {
    n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } else {
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    // The buffer takes CMSG_SPACE, which includes the padding after the data, while cmsg_len below
    // takes CMSG_LEN, which does not. On a 64-bit system three handles are 12 bytes of data: 32
    // bytes of buffer and a cmsg_len of 28. A length with the padding in it would announce a
    // fourth descriptor.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * handles.size()), 0);
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * handles.size());
    unsigned char* data = CMSG_DATA(header);
    for (std::size_t i = 0; i < handles.size(); ++i) {
      int number = handles[i]->get();
      // Copied bytewise because the control data is a plain byte buffer, not an array of int.
      std::memcpy(data + i * sizeof(int), &number, sizeof(int));
    }
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }
  if (n >= 0) return Sent{Sent::accepted, static_cast<std::size_t>(n), {}};
  // An interrupted call sent nothing, so it is reported like a full socket and the same bytes can
  // be offered again.
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Sent{Sent::would_block, 0, {}};
  return Sent{Sent::failed, 0, sys::errno_message("the channel to the logic refused a write", errno)};
}


namespace {

// The highest soft descriptor limit that ground raises the holder to. A soft limit that is already
// higher is left as it is.
constexpr std::uint64_t limit_ceiling = 10240;

const char* const capability_table[] = {
    "named-signals",          "pipe-graceful-stop",   "pace-raise",            "terminal-foreground",
    "terminal-survives-holder", "pipe-survives-holder", "holder-replaces-itself",
};

// Exit of a wait status.
Exit exit_of_status(int status) {
  // The low seven bits hold the ending signal and are 0 after a normal exit; bit 7 marks a core
  // dump and is masked away. So 0x0300 is exit code 3, and both 0x0b and 0x8b are signal 11.
  if ((status & 0x7f) != 0) return Exit::with_signal(signals::name(status & 0x7f));
  return Exit::with_code((status >> 8) & 0xff);
}

// Negative parts count as 0, since a cast to unsigned would turn them into huge times. 2 s and 500
// us give 2000500.
std::uint64_t micros(const timeval& t) {
  std::uint64_t seconds = t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec);
  std::uint64_t us = t.tv_usec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_usec);
  return seconds * 1000000 + us;
}

// The logic's environment: the holder's own without the two variables that are
// the holder's, then the channel's descriptor.
std::vector<std::string> logic_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // For an entry without '=' find gives npos, and the name is then the whole entry.
    std::string_view name = text.substr(0, text.find('='));
    if (name == "EXECUTION_OUTPUT_LIMIT" || name == "CUSTOREL_FD") continue;
    env.emplace_back(text);
  }
  // An inherited CUSTOREL_FD was dropped in the loop, so the logic sees this value and not a
  // second, older one beside it.
  env.emplace_back("CUSTOREL_FD=3");
  return env;
}

// Starts the logic with its channel end on descriptor 3. Gives the pid or a message.
std::optional<std::string> spawn_logic(const std::vector<std::string>& argv, int logic_end,
                                       const output::Capture* capture, pid_t* pid) {
  // The copy lies at 10 or above, clear of the targets 1, 2 and 3. No file action can overwrite it
  // before its turn, and the duplicate onto 3 is between two different numbers, which leaves 3
  // open across the exec. Were logic_end itself 3, duplicating it onto itself would not be such a
  // copy.
  sys::Fd high(::fcntl(logic_end, F_DUPFD_CLOEXEC, 10));
  if (!high) return sys::context_error("fcntl F_DUPFD_CLOEXEC", errno);
  auto made = Spawner::create(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | Spawner::cloexec_default);
  if (!made.ok()) return made.error().text;
  Spawner& spawner = made.value();
  // The first failing action stays in error and the later ones are skipped, so the message names
  // the call that went wrong first.
  std::optional<sys::Error> error = spawner.inherit(0);
  if (capture) {
    if (!error) error = spawner.duplicate(capture->write_fd(), 1);
    if (!error) error = spawner.duplicate(capture->write_fd(), 2);
  } else {
    if (!error) error = spawner.inherit(1);
    if (!error) error = spawner.inherit(2);
  }
  if (!error) error = spawner.duplicate(high.get(), 3);
  if (error) return error->text;
  // argv[0] exists because start_logic refuses an empty argv before it comes here.
  auto spawned = spawner.spawn(argv[0].c_str(), argv, logic_environment());
  if (!spawned.ok()) return spawned.error().text;
  *pid = spawned.value();
  return std::nullopt;
}

}  // namespace

// Changes the calling process itself: descriptors, limit, signals and session. It runs before the
// lock, queue or channels are opened, so that none of those can land on 0, 1 or 2 and be taken for
// a standard stream.
std::optional<std::string> ground(const std::string& state_directory, Ground* ground) {
  struct stat facts;
  if (::stat(state_directory.c_str(), &facts) < 0 || !S_ISDIR(facts.st_mode))
    return lossy(state_directory) + " is not a directory";
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    // open gives the lowest free number, and the numbers below fd are open by now, so the result
    // must be fd itself. It is opened without close-on-exec, so that it stays open across an exec.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return "descriptor " + std::to_string(fd) + " could not be opened on /dev/null";
    }
  }
  rlimit limits;
  if (::getrlimit(RLIMIT_NOFILE, &limits) < 0) return sys::errno_message("getrlimit RLIMIT_NOFILE", errno);
  // With a soft limit of 1024 and a hard one of 1048576 the target is 10240: own_limit becomes
  // 10240 while children_limit stays 1024, so that launched programs can be given the limit the
  // holder was started with.
  rlim_t target = limits.rlim_max > limit_ceiling ? limit_ceiling : limits.rlim_max;
  ground->children_limit = limits.rlim_cur;
  ground->own_limit = limits.rlim_cur;
  if (limits.rlim_cur < target) {
    limits.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limits) < 0) return sys::errno_message("setrlimit RLIMIT_NOFILE", errno);
    ground->own_limit = target;
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  // A session leader is left alone, which is also the case after an exec in the same process. Any
  // other process needs setsid, which fails with EPERM for the leader of a process group.
  if (::getsid(0) != ::getpid() && ::setsid() < 0) return sys::errno_message("setsid", errno);
  ground->capabilities.assign(std::begin(capability_table), std::end(capability_table));
  return std::nullopt;
}

// Fills *fd only for taken and *message only for failed; held leaves both untouched. The lock
// lasts as long as some descriptor of this open file description stays open, across an exec too.
Claimed claim(const std::string& state_directory, sys::Fd* fd, std::string* message) {
  std::string path = state_directory + "/writer.lock";
  // Never through a link: whoever planted one would choose where the holder
  // creates a file.
  sys::Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat facts;
  // When this is false, errno still tells whether open or fstat failed, and the tests below depend
  // on it; no other call may come between.
  bool opened = lock && ::fstat(lock.get(), &facts) == 0;
  // The open answers ELOOP for a link and EISDIR for a directory.
  if (!opened && errno != ELOOP && errno != EISDIR) {
    *message = lossy(path) + ": " + sys::error_text(errno);
    return Claimed::failed;
  }
  if (!opened || !S_ISREG(facts.st_mode)) {
    *message = lossy(path) + " is not a regular file";
    return Claimed::failed;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
    // Another open file description has the lock, which is an ordinary outcome and not an error.
    if (errno == EWOULDBLOCK) return Claimed::held;
    *message = sys::errno_message("flock " + lossy(path), errno);
    return Claimed::failed;
  }
  *fd = std::move(lock);
  return Claimed::taken;
}

// Needs state_dir_ to be set already. Both ways of starting call it once the lock is known to be
// held, so a second holder on the same directory gets no further than the lock.
std::optional<std::string> Posix::equip() {
  auto image = Image::open(state_dir_, [](const std::string& text) { output::message("custorel: " + text); });
  if (!image.ok()) return image.error().text;
  image_ = std::move(image.value());
  if (int error = Queue::create(&queue_)) return sys::errno_message("event queue", error);
  pid_ = ::getpid();
  return std::nullopt;
}

// There are three outcomes: a message on failure, nothing with *held set when another holder has
// the directory, and nothing with *platform set on success. A caller must look at *held before it
// uses *platform.
std::optional<std::string> Posix::open(const std::string& state_directory, std::unique_ptr<Posix>* platform,
                                       bool* held) {
  std::unique_ptr<Posix> made(new Posix());
  made->state_dir_ = state_directory;
  if (auto failure = ground(state_directory, &made->ground_)) return failure;
  sys::Fd lock;
  std::string message;
  // The qualified name is needed, as the member claim() would hide the free function here.
  switch (posix::claim(state_directory, &lock, &message)) {
    case Claimed::held: *held = true; return std::nullopt;
    case Claimed::failed: return message;
    case Claimed::taken: break;
  }
  made->claim_ = sys::share(std::move(lock));
  if (auto failure = made->equip()) return failure;
  if (auto failure = output::Capture::open(made->queue_, &made->capture_)) return failure;
  *platform = std::move(made);
  return std::nullopt;
}

// A failed step goes through back, which tries to return control to the prior holder; a message
// comes out of here only when that retreat itself returned.
std::optional<std::string> Posix::inherit(const succession::Inherited& inherited,
                                          const sys::Result<std::string>& table, std::unique_ptr<Posix>* platform) {
  std::unique_ptr<Posix> made(new Posix());
  made->state_dir_ = inherited.state_dir;
  made->inherited_ = inherited;
  auto back = [&inherited](const std::string& message) { return inherited.retreat({}, message, false); };
  if (auto failure = ground(inherited.state_dir, &made->ground_)) return back(*failure);
  // Limits survive an exec, so ground has just read the soft limit the prior holder raised.
  // Started at 1024 and raised to 10240, this holder would otherwise pass 10240 on to its
  // children.
  made->ground_.children_limit = inherited.children_limit;
  // The lock belongs to the open file description that every holder of the
  // chain inherited, so it is this holder's already unless another took it.
  if (::flock(inherited.claim, LOCK_EX | LOCK_NB) < 0)
    return back(sys::errno_message("the inherited claim is not held", errno));
  if (!table.ok()) return back(table.error().text);
  if (auto failure = made->equip()) return back(*failure);
  if (auto failure = output::Capture::open(made->queue_, &made->capture_)) {
    // Ending here would leave the executions without a holder.
    if (inherited.mode == succession::Mode::successor) return back(*failure);
    output::message("custorel: " + *failure + "; this holder goes on without it");
  }
  // Ownership of the inherited claim and table begins here, after the last step that can still go
  // back. Taken earlier, a failure would close them together with made.
  made->claim_ = sys::share(sys::Fd(inherited.claim));
  made->carried_table_.reset(inherited.table);
  *platform = std::move(made);
  return std::nullopt;
}

// Tries the steps of a take-over that can be tried beside a running holder: it neither locks the
// claim nor opens a capture. The queue is made just to learn that it can be, and *table is written
// only on success.
std::optional<std::string> verifying(const succession::Inherited& inherited, std::string* table) {
  Ground grounded;
  if (auto failure = ground(inherited.state_dir, &grounded)) return failure;
  sys::Result<std::string> bytes = succession::table(inherited.table);
  if (!bytes.ok()) return bytes.error().text;
  Queue queue;
  if (int error = Queue::create(&queue)) return sys::errno_message("event queue", error);
  *table = std::move(bytes.value());
  return std::nullopt;
}

void Posix::seal() {
  // A holder that started afresh has nothing to seal: claim opened its lock with close-on-exec
  // from the beginning.
  if (!inherited_) return;
  rescue::disarm();
  if (::fcntl(claim_->get(), F_SETFD, FD_CLOEXEC) < 0)
    output::message("custorel: " + sys::errno_message("the inherited claim could not be kept from children", errno));
  carried_table_.reset();
}

std::variant<bool, Failure> Posix::differs(const std::string& part) {
  std::string path = succession::join(succession::join(state_dir_, succession::next), part);
  std::variant<std::string, Failure> digest = image::digest_of(path);
  if (Failure* failure = std::get_if<Failure>(&digest)) return *failure;
  // The running image's bytes too: the bundle they come in is what stands
  // next, and its logic runs as the holder's user.
  if (std::optional<Failure> untrusted = succession::trusted(state_dir_, succession::next, part)) return *untrusted;
  // A running image without an id counts as different, as nothing shows that the two are equal.
  return !image_->id || *image_->id != std::get<std::string>(digest);
}

namespace {

// The numbers are borrowed, so the handles must outlive their use; the callers hold them by
// reference for the whole call.
std::vector<int> numbers_of(const std::vector<sys::Handle>& handles) {
  std::vector<int> numbers;
  for (const sys::Handle& handle : handles) numbers.push_back(handle->get());
  return numbers;
}

}  // namespace

std::variant<pid_t, Failure> Posix::prepare(const std::string& part, const std::string& table,
                                           const std::vector<sys::Handle>& handles) {
  auto started = succession::verify(state_dir_, part, claim_->get(), ground_.children_limit, table, numbers_of(handles));
  if (auto* failure = std::get_if<Failure>(&started)) return *failure;
  succession::Verifier& verifier = std::get<succession::Verifier>(started);
  pid_t pid = verifier.pid;
  // Pids are reused, so an entry left by an older verifier that was not asked about is replaced
  // rather than kept.
  verifiers_.insert_or_assign(pid, std::move(verifier));
  return pid;
}

bool Posix::accepted(pid_t verifier) {
  auto found = verifiers_.find(verifier);
  if (found == verifiers_.end()) return false;
  bool accepted = found->second.accepted();
  // The answer can be had once: a second question about the same pid finds no entry and reads as
  // not accepted.
  verifiers_.erase(found);
  return accepted;
}

std::string Posix::replace(const std::string& part, const std::string& table, const std::vector<sys::Handle>& handles) {
  return succession::replace(state_dir_, part, claim_->get(), ground_.children_limit, table, numbers_of(handles))
      .message;
}

std::string Posix::retreat(const std::vector<std::uint64_t>& descriptors, const std::string& reason) {
  if (!inherited_) return reason;
  return inherited_->retreat(descriptors, reason, true);
}

std::optional<std::uint64_t> Posix::own_limit() {
  if (ground_.own_limit == RLIM_INFINITY) return std::nullopt;
  return ground_.own_limit;
}

// Rounds down to whole milliseconds: 12 s and 345678901 ns give 12345. The clock does not follow
// changes of the wall time, so differences can serve for timeouts.
std::uint64_t Posix::now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t seconds = now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);
  std::uint64_t nanos = now.tv_nsec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_nsec);
  return seconds * 1000 + nanos / 1000000;
}

// The refusals come first because exec takes C strings: an argument with a NUL inside would reach
// the logic cut short.
std::optional<std::string> Posix::start_logic(const std::vector<std::string>& argv, pid_t* pid, sys::Fd* channel) {
  if (argv.empty()) return "no logic program is named";
  for (const std::string& argument : argv)
    if (argument.find('\0') != std::string::npos) return "an argument of the logic carries a NUL";
  sys::Fd holder_end, logic_end;
  if (int error = sys::socket_pair(&holder_end, &logic_end)) return sys::errno_message("socketpair", error);
  // Each end of the pair has its own O_NONBLOCK flag. The logic's descriptor 3 is a duplicate of
  // logic_end and shares its flag, so the logic starts with a channel that does not block.
  for (int fd : {holder_end.get(), logic_end.get()})
    if (int error = sys::set_nonblocking(fd)) return sys::errno_message("fcntl O_NONBLOCK", error);
  // Watched before the spawn, so that no step that can fail comes after it; otherwise a failure
  // could leave a logic running without a holder's end.
  if (int error = queue_.watch_read(holder_end.get())) return sys::errno_message("event queue", error);
  if (auto failure = spawn_logic(argv, logic_end.get(), capture_ ? &*capture_ : nullptr, pid)) {
    // The queue must let go of the descriptor before the return closes it.
    queue_.forget(holder_end.get());
    return failure;
  }
  *channel = std::move(holder_end);
  return std::nullopt;
}

std::optional<std::string> Posix::wait(std::vector<std::uint64_t>* events) {
  if (int error = queue_.wait(events)) return sys::errno_message("event queue", error);
  if (capture_) {
    // The logic's output of a wake is moved before any other event is handled.
    std::uint64_t capture_word = event::word(event::readable, capture_->read_fd());
    std::size_t kept = 0;
    // Compacts the list in place: kept never passes the word being read, so nothing unread is
    // overwritten. With C for the capture, the words C, A, C, B become A, B. A wake that was for
    // the capture alone leaves no words of its own, so a caller must accept an empty list.
    for (std::uint64_t word : *events) {
      if (word == capture_word) {
        capture_->drain(false);
      } else {
        (*events)[kept++] = word;
      }
    }
    events->resize(kept);
  }
  return std::nullopt;
}

void Posix::drain_capture() {
  if (capture_) capture_->drain(true);
}

std::optional<Failure> Posix::send_signal(pid_t pid, frames::Target target, int number) {
  // kill takes a negative number as a process group: for pid 4321 the work is -4321, and the
  // leader alone is 4321.
  pid_t to = target == frames::Target::work ? -pid : pid;
  // Linux signals a group whose only member is an exited leader without
  // complaint, so that case is told from the probe and the group's members,
  // before the signal: after it, a work that the signal itself ended would
  // read as never reached.
  if (target == frames::Target::work && probe(pid) && kernel::led_alone(pid))
    return Failure{"the work of " + std::to_string(pid) + " has no member but its exited leader", FailureKind::gone};
  if (int error = sys::check(::kill(to, number)))
    return sys::failure(error, "kill " + std::to_string(to) + " " + signals::name(number));
  return std::nullopt;
}

std::optional<Failure> Posix::act(pid_t pid, frames::Target target, std::uint8_t step) {
  static const int steps[] = {SIGHUP, SIGINT, SIGTERM, SIGKILL};
  // The steps grow harsher from 0, SIGHUP, to 3, SIGKILL. The mask keeps the index inside the
  // table, so a step of 5 acts as step 1, SIGINT.
  return send_signal(pid, target, steps[step & 3]);
}

std::optional<Failure> Posix::signal(pid_t pid, frames::Target target, const std::string& name) {
  std::optional<int> number = signals::number(name);
  if (!number) return Failure{name + " is not a signal of this platform", FailureKind::invalid};
  return send_signal(pid, target, *number);
}

frames::Kept Posix::pace(std::uint32_t pid, const std::string& birth, std::uint8_t launch_pace, std::uint8_t wanted) {
  bool changed = false;
  if (int error = kernel::tempo(pid, birth, launch_pace, wanted, &changed))
    return {frames::Kept::failed, sys::failure(error, "tempo of " + std::to_string(pid))};
  return {changed ? frames::Kept::changed : frames::Kept::unchanged, {}};
}

Reaping Posix::reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  // With WNOHANG a result of 0 means that the child still runs, and reaping keeps its initial
  // state not_yet. After a positive result the pid is free for reuse and must not be signalled as
  // this child any more.
  pid_t result = ::wait4(pid, &status, WNOHANG, &usage);
  Reaping reaping;
  if (result < 0) {
    reaping.state = Reaping::failed;
    reaping.error = sys::error_number();
    reaping.failure = sys::failure(reaping.error, "wait4 " + std::to_string(pid));
  } else if (result > 0) {
    reaping.state = Reaping::reaped;
    reaping.exit = exit_of_status(status);
    reaping.usage = Usage{micros(usage.ru_utime), micros(usage.ru_stime),
                          usage.ru_maxrss < 0 ? 0 : static_cast<std::uint64_t>(usage.ru_maxrss)};
  }
  return reaping;
}

// WNOWAIT leaves the exited child waitable, so its pid stays taken and a later reap still gets its
// status. Nothing is given both for a running child and for a pid that is no child of this
// process.
std::optional<Exit> Posix::probe(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return std::nullopt;
  // When no exit is waiting, waitid succeeds with si_pid at 0, which is how a running child is
  // told from an exited one.
  if (info.si_pid != pid) return std::nullopt;
  if (info.si_code == CLD_EXITED) return Exit::with_code(info.si_status);
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return Exit::with_signal(signals::name(info.si_status));
  return std::nullopt;
}

void Posix::kill(pid_t pid, int signal) {
  // A negative pid names a process group; 0 and -1 would reach far more.
  if (pid != 0 && pid != -1) ::kill(pid, signal);
}

std::optional<std::string> keep_handle(std::uint64_t fd) {
  // Checked before the cast, which would drop the high bits: 4294967299 would become descriptor 3.
  if (fd >= (std::uint64_t{1} << 31)) return std::to_string(fd) + " is not a descriptor";
  int number = static_cast<int>(fd);
  struct stat facts;
  // fstat serves as the test that the number is open; the facts are not used.
  if (::fstat(number, &facts) < 0) return sys::errno_message("descriptor " + std::to_string(fd) + " is not open", errno);
  if (::fcntl(number, F_SETFD, FD_CLOEXEC) < 0)
    return sys::errno_message("descriptor " + std::to_string(fd) + " could not be kept from children", errno);
  return std::nullopt;
}

std::vector<pid_t> children() { return kernel::children(::getpid()); }

// Checks each text before anything is spawned, since the system calls would end it at its first
// NUL: a path "/bin/ls", NUL, "x" would run /bin/ls.
std::variant<spawn::Program, Failure> text(const frames::Launch& request) {
  auto nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  auto carries = [](const char* what) { return Failure{std::string(what) + " carries a NUL", FailureKind::invalid}; };
  if (nul(request.program)) return carries("the program path");
  if (std::any_of(request.argv.begin(), request.argv.end(), nul)) return carries("an argument");
  if (std::any_of(request.env.begin(), request.env.end(), nul)) return carries("an environment entry");
  if (request.cwd && nul(*request.cwd)) return carries("the cwd");
  return spawn::Program{request.program, request.argv, request.env, request.cwd};
}

std::optional<Failure> Posix::launch(const frames::Launch& request, Record* record, int* channel, pid_t* killed) {
  auto converted = text(request);
  if (Failure* failure = std::get_if<Failure>(&converted)) return *failure;
  spawn::TransportRequest transport = spawn::Input{request.stdin_policy};
  if (request.terminal) transport = spawn::TerminalSize{request.rows, request.columns};
  auto spawned = spawn::child(image_->launch_image(), std::get<spawn::Program>(converted), transport, request.pace,
                              ground_.children_limit);
  if (auto* failed = std::get_if<spawn::LaunchFailure>(&spawned)) {
    // Passed on even though the launch failed: the killed child remains a zombie until the caller
    // reaps it.
    if (failed->killed) *killed = *failed->killed;
    return Failure{failed->error.text, kind_of(failed->error.number)};
  }
  spawn::Child& child = std::get<spawn::Child>(spawned);
  // The number outlives the moves below: ownership of the socket goes to launches_, and the
  // descriptor stays the same.
  int fd = child.status.socket.get();
  int error = queue_.watch_read(fd);
  if (error == 0) error = queue_.write(fd, true);
  if (error != 0) {
    // Either call may have failed, so the first may already have registered the descriptor. It is
    // forgotten before unwatched takes the child over and yields the pid to reap.
    queue_.forget(fd);
    spawn::LaunchFailure failed = spawn::unwatched(std::move(child), error);
    *killed = *failed.killed;
    return Failure{failed.error.text, kind_of(failed.error.number)};
  }
  spawn::Spawned& made = child.spawned;
  record->child = made.leader;
  record->leader = static_cast<std::uint32_t>(made.leader);
  record->work = static_cast<std::uint32_t>(made.work);
  record->birth = std::move(made.birth);
  record->pace = made.pace;
  record->transport = std::move(made.transport);
  *channel = fd;
  // Descriptor numbers are reused once closed, so an entry under the same number is replaced. From
  // here on settle finds the conversation by this number.
  launches_.insert_or_assign(fd, std::move(child.status));
  return std::nullopt;
}

Settling Posix::settle(int channel) {
  auto found = launches_.find(channel);
  if (found == launches_.end()) return Settling{Settling::failed, Failure{"the launch channel is unknown", FailureKind::system}};
  // The callback lets the conversation switch the watch for writability, so that a socket with
  // room but nothing to send does not wake the holder again and again.
  spawn::Settled settled = spawn::settle(found->second, [this](int fd, bool on) { return queue_.write(fd, on); });
  if (settled.progress == spawn::Settled::not_yet) return Settling{};
  // Forgotten before the erase, which ends the status that owns the socket. settled is a value of
  // its own and can still be read afterwards.
  queue_.forget(channel);
  launches_.erase(found);
  if (settled.progress == spawn::Settled::started) return Settling{Settling::started, {}};
  return Settling{Settling::failed, Failure{settled.error.text, kind_of(settled.error.number)}};
}

}  // namespace posix
