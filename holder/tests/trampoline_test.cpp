// The trampoline alone: a test plays the holder's side of the startup socket
// and starts the trampoline with its descriptors as the holder would.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "posix/spawn.h"

namespace {

// Limits each wait for data, not a whole transfer: every chunk that arrives starts a new 20
// seconds.
constexpr int deadline_ms = 20000;

// Waits for DESCRIPTOR to become readable; false after the deadline.
bool readable(int descriptor) {
  pollfd entry{descriptor, POLLIN, 0};
  for (;;) {
    int n = ::poll(&entry, 1, deadline_ms);
    if (n < 0 && errno == EINTR) continue;
    // A hang-up also counts as an event, so end of file is left for the following read to find.
    return n > 0;
  }
}

// Everything DESCRIPTOR gives until end of file (or EIO, how a terminal
// master reads once its slave side is gone).
std::string read_all(int descriptor) {
  std::string bytes;
  char chunk[4096];
  while (readable(descriptor)) {
    ssize_t n = ::read(descriptor, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  // Reached on a timeout or a poll error; the failure is not fatal, and the caller still gets the
  // bytes read so far.
  ADD_FAILURE() << "no end of file within the deadline";
  return bytes;
}

// One start of the trampoline. The flags default to the regular case, a session leader with its
// startup socket and untouched signals, so a test sets only what it wants to differ.
struct Start {
  std::vector<std::string> arguments;  // after --launch
  std::string environment;             // raw bytes sent before the shutdown
  bool session = true;
  bool startup = true;
  bool disturbed_signals = false;  // SIGHUP ignored and SIGUSR1 blocked before the trampoline
  std::string terminal;            // slave path: the execution's terminal, else a pipe
};

struct Outcome {
  // A refusal leaves four bytes here. An executed program leaves none, but neither does a start
  // without the startup descriptor, so exit code and output must tell those two apart.
  std::string status;  // the bytes read back on the startup socket
  std::string output;  // standard output and error of the execution
  int wait_status = 0;
  pid_t pid = 0;

  // Reads the four bytes as a little-endian number, highest byte first: 02 00 00 00 gives 2,
  // ENOENT. Any other length gives -1, which matches no error number.
  int error() const {
    if (status.size() != 4) return -1;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(status[i]);
    return static_cast<int>(value);
  }
  // Holds only after finish(): the initial wait_status of 0 already reads as exit code 0.
  bool exited(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }
};

// In the forked child: only calls that are safe between fork and exec.
[[noreturn]] void become_trampoline(const Start& setup, char** argv, int startup, int output) {
  // A freshly forked child leads no process group, so setsid can succeed and make its pid the
  // session and group number as well.
  if (setup.session) ::setsid();
  if (setup.disturbed_signals) {
    ::signal(SIGHUP, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
  }
  // Moved to 10 or above before the low numbers are overwritten or closed below.
  startup = ::fcntl(startup, F_DUPFD, 10);
  if (!setup.terminal.empty()) {
    // Opened without becoming the controlling terminal: that is the
    // trampoline's step.
    int slave = ::open(setup.terminal.c_str(), O_RDWR | O_NOCTTY);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
  } else {
    // Moved up for the same reason, so that placing /dev/null on 0 cannot overwrite it.
    output = ::fcntl(output, F_DUPFD, 10);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
  }
  // Whatever the test runner left open must not reach the trampoline.
  ::close(3);
  // dup2 does not copy the close-on-exec flag the pair was created with, so this descriptor
  // survives execv. The range closed next starts just above it, or at it when the test wants it
  // missing, and also removes the copies from 10 up.
  if (setup.startup) ::dup2(startup, spawn::startup_descriptor);
  ::close_range(setup.startup ? spawn::startup_descriptor + 1 : spawn::startup_descriptor, ~0U, 0);
  ::execv(LAUNCH_PROBE, argv);
  ::_exit(127);
}

// Forks, sends the environment and collects the streams to end of file, but does not reap; the
// caller must follow with finish(). With a terminal, output stays empty and the caller reads the
// master side itself.
Outcome run(const Start& setup) {
  std::vector<std::string> words{LAUNCH_PROBE, "--launch"};
  words.insert(words.end(), setup.arguments.begin(), setup.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change from here on. The vector is built before
  // the fork so that the child need not allocate.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int pipe_ends[2] = {-1, -1};
  if (setup.terminal.empty()) {
    EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  }
  Outcome outcome;
  outcome.pid = ::fork();
  if (outcome.pid == 0) become_trampoline(setup, argv.data(), pair[1], pipe_ends[1]);
  ::close(pair[1]);
  // As with the socket end above, a copy left open here would keep the reading side from ever
  // reaching end of file.
  if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);

  std::size_t sent = 0;
  while (sent < setup.environment.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
    // process.
    ssize_t n = ::send(pair[0], setup.environment.data() + sent, setup.environment.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the trampoline may refuse before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);
  // The status is read before the output because the socket ends at exec or exit, whereas the pipe
  // stays open for as long as the program runs.
  outcome.status = read_all(pair[0]);
  ::close(pair[0]);
  if (pipe_ends[0] >= 0) {
    outcome.output = read_all(pipe_ends[0]);
    ::close(pipe_ends[0]);
  }
  return outcome;
}

// Kept apart from run() so that a test can drain the terminal before it waits for the child.
void finish(Outcome* outcome) { EXPECT_EQ(::waitpid(outcome->pid, &outcome->wait_status, 0), outcome->pid); }

// Passing the current soft limit keeps the limit argument valid and unchanged for tests that are
// about something else.
std::string soft_limit() {
  rlimit limits;
  ::getrlimit(RLIMIT_NOFILE, &limits);
  return std::to_string(limits.rlim_cur);
}

// PROGRAM is the path followed by the argument vector, whose first word is the program's name for
// itself. With the path alone no vector is given.
Outcome run_pipes(std::vector<std::string> program, std::vector<std::string> environment = {"PATH=/usr/bin:/bin"},
                  std::string limit = soft_limit()) {
  Start setup;
  setup.arguments = {"pipes", std::move(limit)};
  setup.arguments.insert(setup.arguments.end(), program.begin(), program.end());
  setup.environment = spawn::encode_environment(environment);
  Outcome outcome = run(setup);
  finish(&outcome);
  return outcome;
}

TEST(LaunchEnvironment, EncodesCountThenEntriesEachEndedByZero) {
  EXPECT_EQ(spawn::encode_environment({}), std::string(8, '\0'));
  // The count is of bytes, not entries: "A=1" with its zero takes 4 and "B=" with its zero takes
  // 3, so 7, in eight bytes with the lowest first. The explicit length is needed because the
  // literal contains zeros.
  std::string expected("\x07\0\0\0\0\0\0\0A=1\0B=\0", 8 + 7);
  EXPECT_EQ(spawn::encode_environment({"A=1", "B="}), expected);
}

TEST(Trampoline, EnvironmentArrivesExactlyAndInOrder) {
  // No entry is added, removed or tested for an equals sign.
  std::vector<std::string> environment{"B=two words", "A=1", "EMPTY=", "NOEQUALS", "A=again", "UTF=\xc3\xa9"};
  // A appears twice, so merging duplicates or sorting would change what env prints.
  Outcome outcome = run_pipes({"/usr/bin/env", "env"}, environment);
  EXPECT_EQ(outcome.status, "");
  EXPECT_TRUE(outcome.exited(0));
  EXPECT_EQ(outcome.output, "B=two words\nA=1\nEMPTY=\nNOEQUALS\nA=again\nUTF=\xc3\xa9\n");
}

TEST(Trampoline, EnvironmentLargerThanTheFirstBufferArrivesWhole) {
  std::vector<std::string> environment;
  std::string expected;
  // Forty entries come to a little over 400,000 bytes, while each stays below the Linux limit for
  // a single exec string. The output also exceeds a default pipe buffer, so it has to be drained
  // before the child is waited for.
  for (int i = 0; i < 40; ++i) {
    environment.push_back("V" + std::to_string(i) + "=" + std::string(10000, static_cast<char>('a' + i % 26)));
    expected += environment.back() + "\n";
  }
  Outcome outcome = run_pipes({"/usr/bin/env", "env"}, environment);
  EXPECT_EQ(outcome.status, "");
  EXPECT_TRUE(outcome.exited(0));
  EXPECT_EQ(outcome.output, expected);
}

TEST(Trampoline, EmptyEnvironmentRunsWithNone) {
  // The explicit empty list matters: leaving it out would pass the default PATH entry.
  Outcome outcome = run_pipes({"/usr/bin/env", "env"}, {});
  EXPECT_EQ(outcome.status, "");
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(outcome.exited(0));
}

TEST(Trampoline, ArgumentVectorIsTheRequestsOrTheProgramAlone) {
  // The probe's first argument here is not --launch, so it prints its vector. The empty argument
  // must survive as an empty line.
  Outcome given = run_pipes({LAUNCH_PROBE, "name zero", "a", "", "b c"});
  EXPECT_EQ(given.output, "name zero\na\n\nb c\n");
  Outcome none = run_pipes({LAUNCH_PROBE});
  EXPECT_EQ(none.output, std::string(LAUNCH_PROBE) + "\n");
}

TEST(Trampoline, StartupDescriptorIsClosedInTheProgram) {
  Outcome outcome = run_pipes({"/bin/ls", "ls", "-1", "/proc/self/fd"});
  EXPECT_EQ(outcome.status, "");
  // ls holds the listed directory open as 3 itself.
  EXPECT_EQ(outcome.output, "0\n1\n2\n3\n");
}

TEST(Trampoline, SignalsStartDefaultAndUnblocked) {
  Start setup;
  // /proc/self is the process that reads it, so grep reports the signal state it was itself
  // started with.
  setup.arguments = {"pipes", soft_limit(), "/bin/grep", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  setup.environment = spawn::encode_environment({});
  setup.disturbed_signals = true;
  Outcome outcome = run(setup);
  finish(&outcome);
  EXPECT_EQ(outcome.status, "");
  EXPECT_EQ(outcome.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Trampoline, ChildrensLimitIsTheSoftDescriptorLimit) {
  struct Case {
    std::string limit;
    std::string output;  // when executed
    int error;           // 0 when executed
  };
  rlimit limits;
  ::getrlimit(RLIMIT_NOFILE, &limits);
  // Digits with an optional plus are accepted, and "+300" takes effect as 300. Refused are an
  // empty text, a lone plus, a minus, trailing letters and the number one above the largest 64-bit
  // value.
  std::vector<Case> cases{
      {"321", "321\n", 0},
      {"+300", "300\n", 0},
      {"", "", EINVAL},
      {"+", "", EINVAL},
      {"-5", "", EINVAL},
      {"12x", "", EINVAL},
      {"18446744073709551616", "", EINVAL},  // past u64
  };
  // One above the hard limit is a well-formed number but still refused. Without a hard limit the
  // case is left out, as adding 1 to RLIM_INFINITY would wrap to 0.
  if (limits.rlim_max != RLIM_INFINITY) cases.push_back({std::to_string(limits.rlim_max + 1), "", EINVAL});
  for (const Case& c : cases) {
    SCOPED_TRACE("limit '" + c.limit + "'");
    Outcome outcome = run_pipes({"/bin/sh", "sh", "-c", "ulimit -n"}, {}, c.limit);
    if (c.error == 0) {
      EXPECT_EQ(outcome.status, "");
      EXPECT_EQ(outcome.output, c.output);
    } else {
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_TRUE(outcome.exited(1));
    }
  }
}

TEST(Trampoline, RefusalsReportTheStepsErrorNumber) {
  struct Case {
    const char* what;
    Start setup;
    int error;
  };
  std::string env = spawn::encode_environment({"A=1"});
  std::string limit = soft_limit();
  // Writes SIZE as the eight-byte count whatever the length of BODY, so a case can announce a
  // wrong one: 10 becomes 0a and seven zero bytes.
  auto with_body = [](std::uint64_t size, std::string body) {
    std::string bytes;
    for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((size >> shift) & 0xff));
    return bytes + body;
  };
  auto start = [](std::vector<std::string> arguments, std::string environment, bool session = true) {
    Start s;
    s.arguments = std::move(arguments);
    s.environment = std::move(environment);
    s.session = session;
    return s;
  };
  // "A=1" with its zero is 4 bytes. A count of 10 meets end of file early and a count of 2 leaves
  // bytes over, both EBADMSG. A count of 3 for "A=1" agrees in length but lacks the closing zero,
  // hence EINVAL.
  std::vector<Case> cases{
      {"missing program", start({"pipes", limit, "/nonexistent/program", "x"}, env), ENOENT},
      {"program not executable", start({"pipes", limit, "/etc/passwd"}, env), EACCES},
      {"unknown mode", start({"tty", limit, "/bin/true"}, env), EINVAL},
      {"too few arguments", start({"pipes", limit}, env), EINVAL},
      {"not a session leader", start({"pipes", limit, "/bin/true"}, env, false), EINVAL},
      {"count past the bytes", start({"pipes", limit, "/bin/true"}, with_body(10, std::string("A=1\0", 4))), EBADMSG},
      {"bytes past the count", start({"pipes", limit, "/bin/true"}, with_body(2, std::string("A=1\0", 4))), EBADMSG},
      {"last byte not zero", start({"pipes", limit, "/bin/true"}, with_body(3, "A=1")), EINVAL},
      {"short count", start({"pipes", limit, "/bin/true"}, std::string("\x04\0\0", 3)), EBADMSG},
      {"no count at all", start({"pipes", limit, "/bin/true"}, ""), EBADMSG},
      {"a pipe is no terminal", start({"pty", limit, "/bin/true"}, env), ENOTTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome outcome = run(c.setup);
    finish(&outcome);
    EXPECT_EQ(outcome.error(), c.error) << "status bytes: " << outcome.status.size();
    EXPECT_TRUE(outcome.exited(1));
  }
}

// With no socket to report on, exit code 1 is the only sign of the refusal, and the missing "ran"
// shows that echo was not executed.
TEST(Trampoline, WithoutStartupDescriptorItExitsUnexecuted) {
  Start setup;
  setup.arguments = {"pipes", soft_limit(), "/bin/echo", "echo", "ran"};
  setup.startup = false;
  Outcome outcome = run(setup);
  finish(&outcome);
  EXPECT_EQ(outcome.status, "");
  EXPECT_EQ(outcome.output, "");
  EXPECT_TRUE(outcome.exited(1));
}

TEST(Trampoline, TerminalBecomesControllingWithTheWorkInForeground) {
  int master = -1;
  int slave = -1;
  winsize size{};
  // An unusual size, so that stty cannot print the expected numbers from some default.
  size.ws_row = 33;
  size.ws_col = 101;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  Start setup;
  // Only the path is kept: the child opens the slave anew by name, after it has started its own
  // session.
  setup.terminal = ::ttyname(slave);
  ::close(slave);
  setup.arguments = {"pty", soft_limit(), "/bin/sh", "sh", "-c", "tty; ps -o pgid=,tpgid= -p $$; stty size"};
  setup.environment = spawn::encode_environment({"PATH=/usr/bin:/bin"});
  Outcome outcome = run(setup);
  EXPECT_EQ(outcome.status, "");
  // Read only after run() has seen the startup socket end. By then the child has opened the slave;
  // an earlier read of the master could fail with EIO while no slave was open.
  std::string output = read_all(master);
  ::close(master);
  finish(&outcome);
  EXPECT_TRUE(outcome.exited(0));

  // Exec keeps the pid, so the shell is the forked child. Its own group and the terminal's
  // foreground group must both be that number.
  std::string expected_groups = std::to_string(outcome.pid) + " " + std::to_string(outcome.pid);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The terminal turns each newline into carriage return and newline, so lines are cut there and
  // the search goes on two characters later. Text after the last such pair would be dropped.
  for (std::size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(output.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[0], setup.terminal);
  // ps pads the columns with blanks.
  std::string groups;
  // A blank is kept only after a non-blank, so "  812   812" becomes "812 812"; a trailing one is
  // removed afterwards.
  for (char c : lines[1])
    if (c != ' ' || (!groups.empty() && groups.back() != ' ')) groups.push_back(c);
  while (!groups.empty() && groups.back() == ' ') groups.pop_back();
  EXPECT_EQ(groups, expected_groups);
  EXPECT_EQ(lines[2], "33 101");
}

}  // namespace
