/*
 * Exercises the library's terminal and process-group calls, mostly against real kernel objects.
 * The terminal tests share a fixture: set-up opens a pseudo-terminal pair, start() forks a child
 * that takes the slave as its controlling terminal, and the test then works on the master and may
 * reap the child through died_of(). A test must call start() before facts(), which passes the
 * child's pid. The group tests fork their own leaders and members, except the last, which builds
 * small proc trees and asks the channel code directly.
 */
#include "library.h"
#include "proc_tree.h"

#include "../../common/birth.h"
#include "../channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using fundamel_test::eventually;

// A real pseudo-terminal with a child as its session leader and foreground
// group, as the launch trampoline leaves an execution.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    // Both ends are then marked close-on-exec, so the executed sleep holds the slave only as
    // descriptors 0 to 2 and has no copy of the master.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }

  // The check for a positive pid matters twice: died_of() leaves -1 once the child is reaped, and
  // kill() with -1 would signal every process this user may signal.
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // Only a test that never called start() still has the slave open here.
    if (slave >= 0) ::close(slave);
    ::close(master);
  }

  // Starts `sleep` on the terminal after the child wrote GREETING on it; reads
  // back the greeting's first byte only.
  void start(const char* greeting = "R") {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setsid();
      // setsid() has to come first, because only a session leader can take a controlling terminal.
      // Taking it also makes the child's own group the foreground group.
      if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
      // Copies made by dup2 do not inherit close-on-exec, so they survive the exec.
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
      // Written after the terminal was taken, so the byte's arrival at the master tells the parent
      // that the session and foreground group are in place.
      if (::write(1, greeting, std::strlen(greeting)) < 0) ::_exit(121);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(122);
    }
    ::close(slave);
    // With the parent's slave closed, the child holds the last one, and its death brings the
    // master to end of stream.
    slave = -1;
    // The wait is bounded at 20 seconds, so a child that hangs before its greeting fails the test
    // instead of blocking the read.
    pollfd ready{master, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    char first = 0;
    ASSERT_EQ(::read(master, &first, 1), 1);
    ASSERT_EQ(first, greeting[0]);
  }

  // Blocks until the child ends and gives the signal that killed it, or -1 for an ordinary exit.
  // Clearing the pid keeps TearDown from signalling a number that may by then belong to another
  // process.
  int died_of() {
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    child = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

  FundamelTerminalFacts facts() {
    FundamelTerminalFacts out{};
    EXPECT_EQ(FUNDAMEL(fundamel_fd_terminal)(master, child, &out), 0) << FUNDAMEL(fundamel_error)();
    return out;
  }

  int master = -1;
  int slave = -1;
  pid_t child = -1;
};

using Words = std::array<std::uint64_t, 3>;
// Puts the outcome in the order queued, signaled, flag_clear, so that one assertion compares all
// three.
Words words(const FundamelInterruptOutcome& o) { return {o.queued, o.signaled, o.flag_clear}; }

// One change to the terminal modes, the fact that must show it, and the value expected there.
struct ModeCase {
  const char* name;
  std::function<void(termios&)> change;
  std::function<std::uint64_t(const FundamelTerminalFacts&)> word;
  std::uint64_t expected;
};

TEST_F(Terminal, FactsOfAllThirteenWords) {
  start();
  const FundamelTerminalFacts initial = facts();
  const std::uint64_t pid = static_cast<std::uint64_t>(child);
  // The child leads both its session and its group, so its pid appears four times. Then come the
  // 24 rows and 80 columns from SetUp, and 3, the default interrupt character Ctrl-C.
  const std::uint64_t expected[13] = {pid, pid, pid, pid, 24, 80, 3, 1, 1, 1, 1, 0, 0};
  // The record is walked as consecutive 64-bit words from pid on, so a new or reordered field has
  // to be matched in the expected list.
  const std::uint64_t* words = &initial.pid;
  for (int i = 0; i < 13; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;

  const ModeCase cases[] = {
      {"interrupt character", [](termios& t) { t.c_cc[VINTR] = 0x07; }, [](auto& f) { return f.interrupt_character; },
       7},
      {"isig off", [](termios& t) { t.c_lflag &= ~ISIG; }, [](auto& f) { return f.isig; }, 0},
      {"icanon off", [](termios& t) { t.c_lflag &= ~ICANON; }, [](auto& f) { return f.icanon; }, 0},
      {"echo off", [](termios& t) { t.c_lflag &= ~ECHO; }, [](auto& f) { return f.echo; }, 0},
      {"echoctl off", [](termios& t) { t.c_lflag &= ~ECHOCTL; }, [](auto& f) { return f.echoctl; }, 0},
      {"noflsh on", [](termios& t) { t.c_lflag |= NOFLSH; }, [](auto& f) { return f.noflsh; }, 1},
      {"extproc on", [](termios& t) { t.c_lflag |= EXTPROC; }, [](auto& f) { return f.extproc; }, 1},
  };
  termios original{};
  ASSERT_EQ(::tcgetattr(master, &original), 0);
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the original modes and puts them back afterwards, so a failure points
    // to one changed setting.
    termios changed = original;
    c.change(changed);
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &changed), 0);
    EXPECT_EQ(c.word(facts()), c.expected);
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &original), 0);
  }
}

TEST_F(Terminal, FactsOfSomethingThatIsNoTerminal) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FundamelTerminalFacts out{};
  EXPECT_EQ(FUNDAMEL(fundamel_fd_terminal)(ends[0], ::getpid(), &out), -1);
  // The text comes from ENOTTY, which is error 25 on Linux.
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "Inappropriate ioctl for device (os error 25)");
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(Terminal, AFailedInterruptWritesZeros) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The nines show that the zeros expected below were written by the failing call and were not
  // there before.
  FundamelInterruptOutcome outcome{9, 9, 9};
  EXPECT_EQ(FUNDAMEL(fundamel_fd_interrupt)(ends[0], 3, 0, 1, &outcome), -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(words(outcome), (Words{0, 0, 0}));
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(Terminal, ResizeReadsBack) {
  start();
  ASSERT_EQ(FUNDAMEL(fundamel_fd_resize)(master, 50, 132), 0) << FUNDAMEL(fundamel_error)();
  FundamelTerminalFacts out = facts();
  EXPECT_EQ(out.rows, 50u);
  EXPECT_EQ(out.columns, 132u);
  // 65535 is the largest row count the 16-bit winsize field can hold. It is read back by ioctl,
  // independently of the library's own reading.
  ASSERT_EQ(FUNDAMEL(fundamel_fd_resize)(master, 65535, 1), 0);
  winsize size{};
  ASSERT_EQ(::ioctl(master, TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_row, 65535);
  EXPECT_EQ(size.ws_col, 1);
  EXPECT_EQ(size.ws_xpixel, 0);
}

TEST_F(Terminal, InterruptWritesTheCharacterAndTheChildDiesOfSigint) {
  start();
  FundamelInterruptOutcome outcome{9, 9, 9};
  ASSERT_EQ(FUNDAMEL(fundamel_fd_interrupt)(master, 3, 0, 0, &outcome), 0) << FUNDAMEL(fundamel_error)();
  // The terminal itself turns the written 3 into SIGINT, since ISIG is on by default. The signaled
  // word therefore stays 0 although the child dies of the signal.
  EXPECT_EQ(words(outcome), (Words{0, 0, 1}));
  EXPECT_EQ(died_of(), SIGINT);
}

TEST_F(Terminal, ForcedInterruptSignalsAndCountsTheQueuedOutput) {
  start("Rxyz");
  // The rest of the greeting waits unread on the master.
  ASSERT_TRUE(eventually([&] {
    // On the master, FIONREAD counts output not yet read. Of the four bytes "Rxyz", start() took
    // the R, which leaves 3.
    int queued = 0;
    return ::ioctl(master, FIONREAD, &queued) == 0 && queued == 3;
  }));
  FundamelInterruptOutcome outcome{};
  ASSERT_EQ(FUNDAMEL(fundamel_fd_interrupt)(master, 3, 1, 1, &outcome), 0) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(words(outcome), (Words{3, 1, 0}));
  EXPECT_EQ(died_of(), SIGINT);
}

TEST_F(Terminal, ACharacterTheTerminalCannotTakeBecomesASignal) {
  start();
  // Nobody reads the slave: raw input fills its queue until the master takes
  // no more.
  termios modes{};
  ASSERT_EQ(::tcgetattr(master, &modes), 0);
  // In canonical mode the terminal may drop excess input that has no line end, so the queue would
  // never refuse a write. Echo is off so that the input does not come back as output.
  modes.c_lflag &= ~(ICANON | ECHO);
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &modes), 0);
  // Without O_NONBLOCK the write that finds the queue full would block the test instead of failing
  // with EAGAIN.
  ASSERT_EQ(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  const std::string block(4096, 'a');
  // A successful write makes the condition false, so blocks are written again and again until one
  // is refused.
  ASSERT_TRUE(eventually([&] { return ::write(master, block.data(), block.size()) < 0 && errno == EAGAIN; }));
  FundamelInterruptOutcome outcome{9, 9, 9};
  ASSERT_EQ(FUNDAMEL(fundamel_fd_interrupt)(master, 3, 0, 0, &outcome), 0) << FUNDAMEL(fundamel_error)();
  // Same call as in the plain interrupt test, but the character finds no room: signaled is now 1,
  // and the child still dies of SIGINT.
  EXPECT_EQ(words(outcome), (Words{0, 1, 1}));
  EXPECT_EQ(died_of(), SIGINT);
}

TEST_F(Terminal, ForegroundIsTheLeadersIdentityUntilItExits) {
  start();
  FundamelForegroundRecord record{};
  ASSERT_EQ(FUNDAMEL(fundamel_fd_foreground)(master, &record), 0) << FUNDAMEL(fundamel_error)();
  // The birth time is looked up separately from the record. Together with the pid it tells this
  // process from a later one with the same number.
  common::Birth birth;
  ASSERT_EQ(common::birth_of(child, &birth), 0);
  EXPECT_EQ(record.group, static_cast<std::uint64_t>(child));
  EXPECT_EQ(record.birth_seconds, birth.seconds);
  EXPECT_EQ(record.birth_micros, birth.micros);

  ::kill(child, SIGKILL);
  // Reaping matters as well as killing, because a zombie would still occupy the pid when the
  // foreground is asked for again.
  EXPECT_EQ(died_of(), SIGKILL);
  FundamelForegroundRecord after{1, 2, 3};
  EXPECT_EQ(FUNDAMEL(fundamel_fd_foreground)(master, &after), -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "the terminal has no foreground process");
  EXPECT_EQ(after.group, 1u) << "unwritten on failure";

  // With the last slave gone the master reads EIO, which is end of stream.
  char buffer[64];
  // Output still buffered is drained first; the loop must then stop at 0, not at a negative error.
  int n = 0;
  while ((n = FUNDAMEL(fundamel_fd_read)(master, buffer, sizeof buffer)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

// The command name in parentheses may itself contain spaces or a closing parenthesis, so the last
// one is sought. In "12 (sleep) S" it is at index 9 and the state at 11. A missing or cut-off file
// gives '?'.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(GroupState, ZombieLeaderWithALiveMemberThenAlone) {
  // Orphans come back to this process, so the member can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    // Forked after setpgid, so the member inherits the leader's new group.
    const pid_t member = ::fork();
    if (member == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(122);
    }
    // The member's pid is known only to the leader, which passes it through the pipe and exits at
    // once. Left unreaped, the leader stays a zombie.
    if (::write(report[1], &member, sizeof member) != sizeof member) ::_exit(1);
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  ::close(report[1]);
  pid_t member = 0;
  ASSERT_EQ(::read(report[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(report[0]);
  ASSERT_TRUE(eventually([&] { return state_of(leader) == 'Z'; }));

  // The live member decides the answer, so skipping the leader changes nothing.
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 0), 1);
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 1), 1);
  ::kill(member, SIGKILL);
  // Waiting for a grandchild works only because this process became the subreaper and adopted it.
  ASSERT_EQ(::waitpid(member, nullptr, 0), member);
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 0), 0) << "a zombie leader is no live member";
  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 0), 0) << "nobody left";
}

// Keeps the process alive after its main thread has ended.
void* sleep_long(void*) {
  ::sleep(60);
  return nullptr;
}

TEST(GroupState, ALeaderWhoseMainThreadEndedIsAlive) {
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    pthread_t thread;
    // The second thread must exist before the main thread leaves, or the whole process would end.
    if (::pthread_create(&thread, nullptr, sleep_long, nullptr) != 0) ::_exit(1);
    ::syscall(SYS_exit, 0);  // this thread alone, with no unwinding into the test
  }
  ::setpgid(leader, leader);
  // The kernel shows the ended main thread's state for the whole process.
  ASSERT_TRUE(eventually([&] { return state_of(leader) == 'Z'; }));
  // Here 'Z' does not mean dead: compare the true zombie leader above, which gives 0. The state
  // letter alone cannot decide it.
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 0), 1);
  ::kill(leader, SIGKILL);
  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 0), 0);
}

TEST(GroupState, AGroupWithNoProcessIsEmpty) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Once reaped, the pid names neither a process nor a group.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(child, child, 0), 0);
}

TEST(GroupState, SkippingALiveLeaderThatIsAlone) {
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(122);
  }
  ::setpgid(leader, leader);
  ASSERT_TRUE(eventually([&] { return ::getpgid(leader) == leader; }));
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 0), 1);
  // The same live leader counted as 1 just above; skipped, it leaves the group with nobody.
  EXPECT_EQ(FUNDAMEL(fundamel_group_state)(leader, leader, 1), 0);
  ::kill(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

// A made-up process table and the group state it must give when group 40 is asked for.
struct GroupTreeCase {
  const char* name;
  std::vector<fundamel_test::StatLine> processes;  // stat files alone
  int skip_leader;
  fundamel::channel::GroupState expected;
};

TEST(GroupState, ReadsTheStatFileAloneOfEachListedProcess) {
  using fundamel::channel::GroupState;
  using fundamel_test::StatLine;
  // Group 40 led by 40; 50 is a process of another group; 41 is a member.
  const StatLine leader{.pid = 40, .group = 40};
  const StatLine zombie_leader{.pid = 40, .state = 'Z', .group = 40, .threads = 0};
  const StatLine member{.pid = 41, .parent = 40, .group = 40};
  const StatLine zombie_member{.pid = 41, .state = 'Z', .parent = 40, .group = 40, .threads = 0};
  const StatLine stranger{.pid = 50, .group = 50};
  const GroupTreeCase cases[] = {
      {"zombie leader, live member", {zombie_leader, member, stranger}, 0, GroupState::Live},
      {"zombie leader, zombie member", {zombie_leader, zombie_member, stranger}, 0, GroupState::Empty},
      {"live leader alone", {leader, stranger}, 0, GroupState::Live},
      {"live leader alone, skipped", {leader, stranger}, 1, GroupState::Empty},
      {"live member, leader skipped", {leader, member}, 1, GroupState::Live},
      {"nobody of the group", {stranger}, 0, GroupState::Empty},
  };
  for (const GroupTreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, so no process carries over from the one before.
    fundamel_test::ProcTree tree;
    for (const StatLine& line : c.processes) tree.stat(line);
    // What /proc lists beside processes, and a process that vanished.
    tree.file("uptime", "1.00 1.00\n");
    tree.link("self", "40");
    tree.file("sys/kernel/pid_max", "32768\n");
    // Process 77 has a directory but no stat file, as when it ends between listing and reading. It
    // must neither fail the call nor change the state.
    tree.file("77/status", "Name:\tgone\n");
    // Starts as Unknown, which no case expects, so a call that leaves it unset is noticed.
    GroupState state = GroupState::Unknown;
    ASSERT_FALSE(fundamel::channel::group(40, 40, c.skip_leader != 0, &state, {tree.root()}));
    EXPECT_EQ(state, c.expected);
  }
}

}  // namespace
