// The holder's side of a launch: spawn::child and the settle step, with the
// test's probe as the launch image, real terminals, pipes and processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/birth.h"
#include "posix/spawn.h"

namespace {

// Bounds one poll, not a whole test: drive and read_all pass it to each poll they make, so a peer
// that goes silent fails the test after 20 seconds instead of hanging it, while one that keeps
// making progress may take longer in total.
constexpr int deadline_ms = 20000;

// Passed wherever a test has no interest in the descriptor limit: a process may always set its
// soft limit to the value it already has, so this argument cannot be what fails a launch.
std::uint64_t soft_limit() {
  rlimit limits;
  ::getrlimit(RLIMIT_NOFILE, &limits);
  return limits.rlim_cur;
}

// LAUNCH_PROBE has to be a string literal, since an expected message below is built by joining it
// to other literals. The first of the two values is the one that posix_spawn errors show.
const spawn::LaunchImage probe{LAUNCH_PROBE, LAUNCH_PROBE};

// The first element is the file to execute, and the program's argument vector starts at the
// second. {"/bin/sh", "sh", "-c", "pwd"} thus executes /bin/sh with the arguments sh, -c and pwd,
// and {"/bin/true"} leaves the argument vector empty. An empty list throws from at().
spawn::Program program(std::vector<std::string> argv, std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
  spawn::Program p;
  p.path = argv.at(0);
  p.argv = std::vector<std::string>(argv.begin() + 1, argv.end());
  p.environment = std::move(environment);
  return p;
}

// Settles on readiness as the holder's loop would, recording how write
// readiness was switched.
struct Driven {
  // The last answer of settle; it stays not_yet when drive gives up at the deadline.
  spawn::Settled settled;
  // The on/off values handed to the callback, in call order, so a test can demand both the values
  // and their number.
  std::vector<bool> switches;
  int calls = 0;
};

// With a stopped child, continues it after the first call, so that the first
// call finds the socket buffer full whatever the machine's load.
Driven drive(spawn::Status& status, pid_t stopped = 0) {
  Driven driven;
  // The callback answers with an error number, and 0 means the switch worked. Checking the
  // descriptor here shows that settle switches the launch's own socket.
  auto switch_write = [&](int descriptor, bool on) {
    EXPECT_EQ(descriptor, status.socket.get());
    driven.switches.push_back(on);
    return 0;
  };
  for (;;) {
    ++driven.calls;
    driven.settled = spawn::settle(status, switch_write);
    if (driven.settled.progress != spawn::Settled::not_yet) return driven;
    // The exchange sets the pid to 0 as it is used, so SIGCONT goes out once, after a first call
    // that came back unfinished.
    if (stopped > 0) ::kill(std::exchange(stopped, 0), SIGCONT);
    // Writability is asked for only while part of the environment is unsent. Once sending has
    // ended, POLLOUT could be reported at every poll, and the loop would spin instead of waiting
    // for the child's answer.
    pollfd entry{status.socket.get(), static_cast<short>(POLLIN | (status.ended ? 0 : POLLOUT)), 0};
    if (::poll(&entry, 1, deadline_ms) <= 0) {
      ADD_FAILURE() << "the launch did not settle";
      return driven;
    }
  }
}

// Reads a non-blocking descriptor until end of file, or EIO on a terminal
// master whose slave side is gone.
std::string read_all(int descriptor) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(descriptor, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    // An empty pipe is no end of file, so the loop waits and reads again. An interrupted read
    // takes the same way; a hang-up also wakes poll, so the end is noticed without further bytes.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{descriptor, POLLIN, 0};
      if (::poll(&entry, 1, deadline_ms) <= 0) {
        ADD_FAILURE() << "no end of file within the deadline";
        return bytes;
      }
      continue;
    }
    // Reached at end of file and on any error other than the two above, without telling them
    // apart. Callers judge by the bytes they get.
    return bytes;
  }
}

// Blocks without a deadline, so call it once the process is known to be ending. The raw wait
// status is returned; should waitpid fail, it stays 0 and would read as a clean exit, but the
// expectation has failed the test by then.
int wait_exit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// A failure is recorded without stopping the test, and an empty Child comes back. That is why
// callers check that the leader is above 0 before they touch the transport or signal the pid.
spawn::Child launched(std::variant<spawn::Child, spawn::LaunchFailure> result) {
  if (auto* failure = std::get_if<spawn::LaunchFailure>(&result)) {
    ADD_FAILURE() << failure->error.text;
    return {};
  }
  return std::move(std::get<spawn::Child>(result));
}

// Runs a pipe launch with no input to its end: (standard output, wait status).
std::pair<std::string, int> run_pipes(const spawn::Program& p, std::uint8_t pace = 0, std::uint8_t* effective = nullptr) {
  spawn::Child child = launched(spawn::child(probe, p, spawn::Input::null_device, pace, soft_limit()));
  if (child.spawned.leader <= 0) return {};
  Driven driven = drive(child.status);
  EXPECT_EQ(driven.settled.progress, spawn::Settled::started) << driven.settled.error.text;
  if (effective) *effective = child.spawned.pace;
  auto& pipes = std::get<Pipes>(child.spawned.transport);
  // Output is drained to its end before the error pipe is looked at. That suits programs that
  // write nothing to standard error; one that filled the error pipe first would block and run into
  // the deadline.
  std::string output = read_all(pipes.output->get());
  EXPECT_EQ(read_all(pipes.error->get()), "");
  // Reaped only after both pipes have ended, so the program cannot be stuck on a full pipe while
  // this waits for it.
  return {output, wait_exit(child.spawned.leader)};
}

// Takes line ends and spaces off the back but only spaces off the front, which is enough for the
// padded columns of ps and the count of wc.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

TEST(SpawnChild, TerminalIsControllingWithTheWorkInForegroundAndTheSizeAsked) {
  // The shell reports on itself in three lines: its terminal's name, its process group with the
  // terminal's foreground group, and the size as rows and columns. The checks at the end take them
  // in this order.
  spawn::Child child = launched(spawn::child(
      probe, program({"/bin/sh", "sh", "-c", "tty; ps -o pgid=,tpgid= -p $$; stty size"}), spawn::TerminalSize{37, 91},
      0, soft_limit()));
  ASSERT_GT(child.spawned.leader, 0);
  pid_t pid = child.spawned.leader;
  EXPECT_EQ(child.spawned.work, pid);
  EXPECT_EQ(child.spawned.pace, 0);
  // Read separately from the kernel while the child is still unreaped, so the pid cannot have
  // passed to another process. Seconds 1700 and micros 42 must appear as "1700:42", without
  // padding.
  common::Birth birth;
  ASSERT_EQ(common::birth_of(pid, &birth), 0);
  EXPECT_EQ(child.spawned.birth, std::to_string(birth.seconds) + ":" + std::to_string(birth.micros));

  Driven driven = drive(child.status);
  ASSERT_EQ(driven.settled.progress, spawn::Settled::started) << driven.settled.error.text;
  // One switch to off and none to on: write readiness is dropped once, when the whole environment
  // has gone out.
  EXPECT_EQ(driven.switches, std::vector<bool>{false});
  EXPECT_TRUE(child.status.environment.empty());

  auto& terminal = std::get<Terminal>(child.spawned.transport);
  ASSERT_EQ(terminal.handles.size(), 1u);
  ASSERT_TRUE(terminal.name.has_value());
  int master = terminal.handles[0]->get();
  // read_all depends on this flag; on a blocking master its read would wait outside the reach of
  // the deadline.
  EXPECT_TRUE(::fcntl(master, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(master, F_GETFD) & FD_CLOEXEC);
  std::string output = read_all(master);
  int status = wait_exit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::string> lines;
  std::size_t start = 0;
  // The terminal turns each line feed of the program into carriage return and line feed, so lines
  // are cut at that pair and the search goes on 2 characters later. Text after the last pair would
  // be dropped.
  for (std::size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(output.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[0], *terminal.name);
  std::string groups = trimmed(lines[1]);
  std::string pid_text = std::to_string(pid);
  EXPECT_EQ(groups.substr(0, pid_text.size()), pid_text) << groups;
  // With pid 1234 the trimmed line is like "1234  1234": the first four characters are the shell's
  // group, the trimmed rest is the foreground group. Both equal to the pid means the shell leads
  // its group and holds the foreground.
  EXPECT_EQ(trimmed(groups.substr(pid_text.size())), pid_text) << groups;
  EXPECT_EQ(lines[2], "37 91");
}

TEST(SpawnChild, InputPipeCarriesBytesToTheProgramAndBack) {
  spawn::Child child = launched(spawn::child(probe, program({"/bin/cat", "cat"}), spawn::Input::pipe, 0, soft_limit()));
  ASSERT_GT(child.spawned.leader, 0);
  auto& pipes = std::get<Pipes>(child.spawned.transport);
  ASSERT_TRUE(pipes.output && pipes.error && pipes.input);
  EXPECT_TRUE(pipes.input_given);
  // The braced list holds copies of the handles, which are gone when the loop ends and so do not
  // keep the input pipe open past the reset below.
  for (const sys::Handle& end : {pipes.output, pipes.error, pipes.input}) {
    EXPECT_TRUE(::fcntl(end->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC);
  }
  Driven driven = drive(child.status);
  ASSERT_EQ(driven.settled.progress, spawn::Settled::started) << driven.settled.error.text;

  std::string line = "bytes through the pipes\n";
  // These 24 bytes are below the size up to which a pipe write is indivisible, so even a
  // non-blocking write takes all of them or none.
  ASSERT_EQ(::write(pipes.input->get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Closing the writing end is what gives cat its end of file. Without it cat would wait for more,
  // and the next read would run to the deadline.
  pipes.input.reset();
  EXPECT_EQ(read_all(pipes.output->get()), line);
  EXPECT_EQ(read_all(pipes.error->get()), "");
  int status = wait_exit(child.spawned.leader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SpawnChild, StandardInputPolicies) {
  // Null device: no input pipe, and cat ends at once.
  spawn::Child null = launched(spawn::child(probe, program({"/bin/cat", "cat"}), spawn::Input::null_device, 0, soft_limit()));
  ASSERT_GT(null.spawned.leader, 0);
  auto& pipes = std::get<Pipes>(null.spawned.transport);
  EXPECT_FALSE(pipes.input);
  EXPECT_FALSE(pipes.input_given);
  ASSERT_EQ(drive(null.status).settled.progress, spawn::Settled::started);
  EXPECT_EQ(read_all(pipes.output->get()), "");
  wait_exit(null.spawned.leader);

  // The holder's own descriptor 0 is the program's.
  char own[256] = {};
  // readlink adds no terminating NUL; the zeroed array and the one byte held back provide it.
  ASSERT_GT(::readlink("/proc/self/fd/0", own, sizeof own - 1), 0);
  spawn::Child inherited = launched(
      spawn::child(probe, program({"/bin/readlink", "readlink", "/proc/self/fd/0"}), spawn::Input::holders, 0, soft_limit()));
  ASSERT_GT(inherited.spawned.leader, 0);
  auto& inherited_pipes = std::get<Pipes>(inherited.spawned.transport);
  EXPECT_FALSE(inherited_pipes.input_given);
  ASSERT_EQ(drive(inherited.status).settled.progress, spawn::Settled::started);
  // The program resolves its own descriptor 0, so equal targets show that it is the holder's. The
  // line feed comes from the readlink program.
  EXPECT_EQ(read_all(inherited_pipes.output->get()), std::string(own) + "\n");
  wait_exit(inherited.spawned.leader);
}

TEST(SpawnChild, ProgramGetsOnlyItsThreeDescriptors) {
  // The runner of the tests may leave descriptors open; the holder's own are
  // all close-on-exec.
  for (int descriptor = 3; descriptor < 64; ++descriptor) ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  // A further inherited descriptor would show as an extra line: if 3 were taken, ls would open the
  // directory as 4 and list both.
  auto [output, status] = run_pipes(program({"/bin/ls", "ls", "-1", "/proc/self/fd"}));
  // ls holds the listed directory open as 3 itself.
  EXPECT_EQ(output, "0\n1\n2\n3\n");
}

TEST(SpawnChild, WorkingDirectoryAndEmptyEnvironment) {
  spawn::Program p = program({"/bin/sh", "sh", "-c", "pwd; env | wc -l"}, {});
  p.cwd = "/tmp";
  // Only the first line is compared, since the count that follows depends on what the shell adds.
  auto [output, status] = run_pipes(p);
  // sh itself adds PWD (and may add more), never anything the holder sent.
  EXPECT_EQ(output.substr(0, 5), "/tmp\n");
}

TEST(SpawnChild, PaceTakesEffectBeforeTheProgramRuns) {
  struct Case {
    std::uint8_t pace;
    std::string expected;  // nice, scheduling class, I/O class
  };
  // Pace 1 raises the nice value to 10 and keeps the normal class; pace 2 keeps nice at 0 but
  // moves to the batch class (B) and idle I/O.
  std::vector<Case> cases{
      {0, "0 TS none"},
      {1, "10 TS none"},
      {2, "0 B idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pace " + std::to_string(c.pace));
    // No case uses 9, so a pace that was never reported back cannot pass for a right one.
    std::uint8_t effective = 9;
    // The unquoted substitutions let echo squeeze the padding of ps into single blanks. cut keeps
    // "none" of "none: prio 4" and passes "idle" whole, as it has no colon.
    auto [output, status] = run_pipes(
        program({"/bin/sh", "sh", "-c", "echo $(ps -o ni=,cls= -p $$) $(ionice -p $$ | cut -d: -f1)"}), c.pace,
        &effective);
    EXPECT_EQ(effective, c.pace);
    EXPECT_EQ(trimmed(output), c.expected);
  }
}

TEST(SpawnChild, RefusedBeforeAnythingIsSpawned) {
  auto zero_rows = spawn::child(probe, program({"/bin/true"}), spawn::TerminalSize{0, 80}, 0, soft_limit());
  auto zero_columns = spawn::child(probe, program({"/bin/true"}), spawn::TerminalSize{24, 0}, 0, soft_limit());
  for (auto* result : {&zero_rows, &zero_columns}) {
    ASSERT_TRUE(std::holds_alternative<spawn::LaunchFailure>(*result));
    auto& failure = std::get<spawn::LaunchFailure>(*result);
    EXPECT_EQ(failure.error.text, "terminal geometry must be at least 1x1");
    EXPECT_EQ(failure.error.number, EINVAL);
    // No process exists after these refusals, so nothing is reaped in this test.
    EXPECT_FALSE(failure.killed);
  }

  // The program itself exists and only the folder is missing, yet the message names the launch
  // image, because the step that fails is the spawning of that image.
  spawn::Program p = program({"/bin/true"});
  p.cwd = "/nonexistent/folder";
  auto no_cwd = spawn::child(probe, p, spawn::Input::null_device, 0, soft_limit());
  ASSERT_TRUE(std::holds_alternative<spawn::LaunchFailure>(no_cwd));
  EXPECT_EQ(std::get<spawn::LaunchFailure>(no_cwd).error.text,
            "posix_spawn " LAUNCH_PROBE ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::get<spawn::LaunchFailure>(no_cwd).killed);

  // The byte 0xff is not UTF-8, so the message shows the replacement character, EF BF BD, in its
  // place.
  auto no_image = spawn::child({"/nonexistent/image\xff", "x"}, program({"/bin/true"}), spawn::Input::null_device, 0,
                               soft_limit());
  ASSERT_TRUE(std::holds_alternative<spawn::LaunchFailure>(no_image));
  EXPECT_EQ(std::get<spawn::LaunchFailure>(no_image).error.text,
            "posix_spawn /nonexistent/image\xef\xbf\xbd: No such file or directory (os error 2)");
}

// The trampoline's refusals reach the holder as "terminal startup" failures,
// for terminals and pipes alike.
TEST(SpawnSettle, TrampolineRefusalsFailTheLaunch) {
  struct Case {
    const char* what;
    spawn::TransportRequest transport;
    // Handed to spawn::child as the children's soft descriptor limit.
    std::uint64_t limit;
    std::string text;
    int error;
  };
  rlimit limits;
  ::getrlimit(RLIMIT_NOFILE, &limits);
  std::string missing = "terminal startup: No such file or directory (os error 2)";
  std::vector<Case> cases{
      {"missing program, terminal", spawn::TerminalSize{24, 80}, soft_limit(), missing, ENOENT},
      {"missing program, pipes", spawn::Input::pipe, soft_limit(), missing, ENOENT},
  };
  // A soft limit above the hard one is refused with EINVAL. When the hard limit is infinite there
  // is no larger number to ask for, so the case is left out.
  if (limits.rlim_max != RLIM_INFINITY)
    cases.push_back({"limit above the hard limit", spawn::Input::null_device, limits.rlim_max + 1,
                     "terminal startup: Invalid argument (os error 22)", EINVAL});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spawn::Program p = program({c.error == ENOENT ? "/nonexistent/program" : "/bin/true"});
    spawn::Child child = launched(spawn::child(probe, p, c.transport, 0, c.limit));
    // The spawn itself succeeds in these cases: the image starts, and the refusal arrives later
    // over the status socket. A failed launch therefore still has a process to abandon and reap.
    ASSERT_GT(child.spawned.leader, 0);
    Driven driven = drive(child.status);
    EXPECT_EQ(driven.settled.progress, spawn::Settled::failed);
    EXPECT_EQ(driven.settled.error.text, c.text);
    EXPECT_EQ(driven.settled.error.number, c.error);
    spawn::abandon(child.spawned.leader);
    int status = wait_exit(child.spawned.leader);
    // The child may have exited by itself before it was abandoned, so either way of ending is
    // accepted.
    EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  }
}

// Stand-in trampolines that read the environment and answer in ways the real
// one never does.
TEST(SpawnSettle, StatusBytesDecideTheOutcome) {
  struct Case {
    const char* what;
    const char* answer;  // shell commands run after the environment was read
    spawn::Settled::Progress progress;
    std::string text;
  };
  // The answer is an error number of four bytes. None at all reads as started, whatever the exit;
  // one or three bytes make no whole number and give EBADMSG (74). The octal bytes 015 000 000 000
  // are 13 with the lowest byte first, which is EACCES.
  std::vector<Case> cases{
      {"ends without a word", "exit 0", spawn::Settled::started, ""},
      {"killed without a word", "kill -9 $$", spawn::Settled::started, ""},
      {"one byte", "printf 'a' >&4", spawn::Settled::failed, "terminal startup: Bad message (os error 74)"},
      {"three bytes", "printf 'abc' >&4", spawn::Settled::failed, "terminal startup: Bad message (os error 74)"},
      {"an error number", "printf '\\015\\000\\000\\000' >&4", spawn::Settled::failed,
       "terminal startup: Permission denied (os error 13)"},
  };
  char folder[] = "/tmp/spawn-settle-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = std::string(folder) + "/image";
    // Descriptor 4 is the socket in both directions. cat returns only when the holder has ended
    // its sending side, so the answer always follows the complete environment.
    std::string script = std::string("#!/bin/sh\ncat <&4 >/dev/null\n") + c.answer + "\n";
    ::unlink(image.c_str());
    // Each case gets a new file. The descriptor is closed before the launch because a file still
    // open for writing cannot be executed (ETXTBSY).
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
    spawn::Child child = launched(spawn::child({image, image}, program({"/bin/true"}, {"A=1", "B=2"}),
                                               spawn::Input::null_device, 0, soft_limit()));
    ASSERT_GT(child.spawned.leader, 0);
    Driven driven = drive(child.status);
    EXPECT_EQ(driven.settled.progress, c.progress);
    EXPECT_EQ(driven.settled.error.text, c.text);
    wait_exit(child.spawned.leader);
  }
  ::unlink((std::string(folder) + "/image").c_str());
  ::rmdir(folder);
}

// Killed with its environment unread, the trampoline resets the socket instead
// of ending it; it still wrote nothing.
TEST(SpawnSettle, KilledBeforeReadingItsEnvironmentReadsAsStarted) {
  spawn::Child child = launched(spawn::child(probe, program({"/bin/true"}), spawn::Input::null_device, 0, soft_limit()));
  pid_t pid = child.spawned.leader;
  ASSERT_GT(pid, 0);
  // The environment travels only through settle, which has not been called yet, so the child is
  // stopped before it can have read any of it.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  siginfo_t info{};
  // kill returns before the stop has necessarily happened, so this waits for it. WNOWAIT leaves
  // the child's state to be collected again.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);
  // One small variable fits into the socket buffer, so this single call sends everything and ends
  // the sending, though the reader is stopped.
  spawn::Settled first = spawn::settle(child.status, [](int, bool) { return 0; });
  ASSERT_EQ(first.progress, spawn::Settled::not_yet) << first.error.text;
  ASSERT_TRUE(child.status.ended);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the process is dead, and with it its end of the socket, but leaves it unreaped for
  // wait_exit. Otherwise drive might look before the reset had happened.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  Driven driven = drive(child.status);
  EXPECT_EQ(driven.settled.progress, spawn::Settled::started);
  EXPECT_EQ(driven.settled.error.text, "");
  int status = wait_exit(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(SpawnSettle, LargeEnvironmentTravelsOverManyReadinessEvents) {
  // Far more than a socket buffer holds: the holder never blocks on it.
  std::vector<std::string> environment;
  // Entries are 211 to 214 bytes long, about 855,000 bytes together.
  for (int i = 0; i < 4000; ++i) environment.push_back("VARIABLE_" + std::to_string(i) + "=" + std::string(200, 'v'));
  spawn::Child child = launched(spawn::child(probe, program({"/bin/sh", "sh", "-c", "env | wc -l"}, environment),
                                             spawn::Input::null_device, 0, soft_limit()));
  ASSERT_GT(child.spawned.leader, 0);
  ASSERT_EQ(::kill(child.spawned.leader, SIGSTOP), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.spawned.leader), &info, WSTOPPED | WNOWAIT), 0);
  Driven driven = drive(child.status, child.spawned.leader);
  ASSERT_EQ(driven.settled.progress, spawn::Settled::started) << driven.settled.error.text;
  EXPECT_GT(driven.calls, 1);
  // Still a single switch: partial writes leave write readiness on, and it goes off only after the
  // last byte.
  EXPECT_EQ(driven.switches, std::vector<bool>{false});
  auto& pipes = std::get<Pipes>(child.spawned.transport);
  // sh adds a few of its own (PWD and the like).
  int lines = std::stoi(trimmed(read_all(pipes.output->get())));
  // No value contains a line feed, so each variable is one line. Fewer than 4000 would mean that a
  // part of the environment was lost between two writes.
  EXPECT_GE(lines, 4000);
  EXPECT_LE(lines, 4005);
  wait_exit(child.spawned.leader);
}

TEST(SpawnSettle, FailingWriteSwitchFailsTheLaunch) {
  spawn::Child child = launched(spawn::child(probe, program({"/bin/true"}), spawn::Input::null_device, 0, soft_limit()));
  ASSERT_GT(child.spawned.leader, 0);
  // The small environment goes out in this one call, so the switch is reached at once and its
  // error number becomes the failure's text.
  spawn::Settled settled = spawn::settle(child.status, [](int, bool) { return EBADF; });
  EXPECT_EQ(settled.progress, spawn::Settled::failed);
  EXPECT_EQ(settled.error.text, "the launch environment could not be ended: Bad file descriptor (os error 9)");
  // A failed settle leaves the process to the caller: abandon does not reap it, and wait_exit
  // does.
  spawn::abandon(child.spawned.leader);
  wait_exit(child.spawned.leader);
}

TEST(SpawnChild, UnwatchedLaunchIsAbandoned) {
  spawn::Child child = launched(spawn::child(probe, program({"/bin/true"}), spawn::Input::null_device, 0, soft_limit()));
  // Kept aside because the Child is moved away below.
  pid_t pid = child.spawned.leader;
  ASSERT_GT(pid, 0);
  spawn::LaunchFailure failure = spawn::unwatched(std::move(child), ENOMEM);
  // Unlike the refusals before the spawn, this failure names a killed process, which the caller
  // still has to reap.
  EXPECT_EQ(failure.killed, pid);
  EXPECT_EQ(failure.error.text, "the launch channel could not be watched: Cannot allocate memory (os error 12)");
  int status = wait_exit(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(SpawnTerminal, SizeAndCloseOnExec) {
  auto made = spawn::terminal(12, 34);
  ASSERT_TRUE(made.ok()) << made.error().text;
  spawn::Pty& pty = made.value();
  EXPECT_TRUE(::fcntl(pty.master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pty.slave.get(), F_GETFD) & FD_CLOEXEC);
  // rfind from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(pty.path.rfind("/dev/pts/", 0), 0u) << pty.path;
  winsize size{};
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_row, 12);
  EXPECT_EQ(size.ws_col, 34);
  // The message is built from a bare error number, which spares the test from using up its
  // descriptors.
  EXPECT_EQ(spawn::failed(EMFILE).text, "pipe: Too many open files (os error 24)");
}

}  // namespace
