// Process operations of the real platform on real children.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/birth.h"
#include "linux/kernel.h"
#include "linux/spawner.h"
#include "posix/backend.h"
#include "posix/signals.h"
#include "scratch.h"

namespace {

using frames::Target;

// Runs the platform against real children, with a state directory of its own for each test. The
// platform is declared last and so is destroyed before the scratch directory.
class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    bool held = false;
    auto failure = posix::Posix::open(dir, &platform, &held);
    ASSERT_FALSE(failure) << *failure;
    ASSERT_FALSE(held);
  }

  // A child in its own session and group, like every launched leader.
  pid_t spawn(std::vector<std::string> argv) {
    // A new session makes the child's pid its group id too, so a signal to its work reaches the
    // group without touching the test process.
    auto made = Spawner::create(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | Spawner::cloexec_default);
    EXPECT_TRUE(made.ok());
    auto pid = made.value().spawn(argv[0].c_str(), argv, {});
    EXPECT_TRUE(pid.ok());
    return pid.ok() ? pid.value() : -1;
  }

  // Looks every 5 ms for up to 20 seconds and gives nothing on a timeout. The child is not reaped
  // by this, so the caller still has to do it.
  std::optional<Exit> probe_until_exit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto exit = platform->probe(pid)) return exit;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Builds the "seconds:micros" text that pace compares with the process it finds under a pid.
  std::string birth(pid_t pid) {
    common::Birth b;
    EXPECT_EQ(common::birth_of(pid, &b), 0);
    return std::to_string(b.seconds) + ":" + std::to_string(b.micros);
  }

  Scratch scratch;
  std::string dir = scratch.path();
  std::unique_ptr<posix::Posix> platform;
};

TEST(Signals, NamesOfThisPlatform) {
  struct Case { int number; const char* name; };
  // Numbers without a name get a text made from the number, including 0 and negative ones.
  for (Case c : {Case{0, "signal 0"}, {32, "signal 32"}, {-1, "signal -1"}, {1, "SIGHUP"}, {7, "SIGBUS"}, {9, "SIGKILL"},
                 {10, "SIGUSR1"}, {16, "SIGSTKFLT"}, {17, "SIGCHLD"}, {19, "SIGSTOP"}, {29, "SIGIO"}, {30, "SIGPWR"},
                 {31, "SIGSYS"}})
    EXPECT_EQ(signals::name(c.number), c.name);
  for (int n = 1; n <= 31; ++n) EXPECT_EQ(signals::number(signals::name(n)), n);
  // The lookup is exact: case, the SIG prefix and a trailing blank all count.
  for (const char* missing : {"sigterm", "TERM", "SIGEMT", "SIGINFO", "SIGTERM ", ""}) EXPECT_FALSE(signals::number(missing));
}

TEST_F(Processes, StopStepProbeAndReapWithUsage) {
  pid_t pid = spawn({"/bin/sleep", "30"});
  // While the child runs, neither probe nor reap blocks; both answer at once that there is no exit
  // yet.
  EXPECT_FALSE(platform->probe(pid));
  EXPECT_EQ(platform->reap(pid).state, Reaping::not_yet);
  // Step 2 sends SIGTERM, as the exit below shows; step 3 is SIGKILL.
  EXPECT_FALSE(platform->act(pid, Target::leader, 2));
  std::optional<Exit> exit = probe_until_exit(pid);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, Exit::with_signal("SIGTERM"));
  // The probe leaves the leader unreaped.
  EXPECT_EQ(platform->probe(pid), exit);
  Reaping reaped = platform->reap(pid);
  ASSERT_EQ(reaped.state, Reaping::reaped);
  EXPECT_EQ(reaped.exit, Exit::with_signal("SIGTERM"));
  EXPECT_GT(reaped.usage.max_rss, 0u);
  // The first reap took the child away, so a second one finds no child to wait for.
  Reaping again = platform->reap(pid);
  ASSERT_EQ(again.state, Reaping::failed);
  EXPECT_EQ(again.failure, (Failure{"wait4 " + std::to_string(pid) + ": No child processes (os error 10)", FailureKind::system}));
}

TEST_F(Processes, ExitCodesAndSignalsByName) {
  pid_t pid = spawn({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(probe_until_exit(pid));
  EXPECT_EQ(platform->reap(pid).exit, Exit::with_code(7));

  pid_t sleeper = spawn({"/bin/sleep", "30"});
  // Bad names are refused before anything is sent: the probe after the loop still finds the
  // sleeper running.
  for (const char* name : {"sigusr1", "USR1", "SIGINFO"}) {
    std::optional<Failure> failure = platform->signal(sleeper, Target::work, name);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (Failure{std::string(name) + " is not a signal of this platform", FailureKind::invalid}));
  }
  EXPECT_FALSE(platform->probe(sleeper));
  EXPECT_FALSE(platform->signal(sleeper, Target::work, "SIGUSR1"));
  EXPECT_EQ(probe_until_exit(sleeper), Exit::with_signal("SIGUSR1"));
  // An exited but unreaped process can still be signalled without error, so kill reports a missing
  // process only after this.
  platform->reap(sleeper);
  // The pid is free now: kill names the target as sent.
  std::optional<Failure> failure = platform->act(sleeper, Target::leader, 3);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (Failure{"kill " + std::to_string(sleeper) + " SIGKILL: No such process (os error 3)", FailureKind::gone}));
}

TEST_F(Processes, WorkWithOnlyItsExitedLeader) {
  pid_t pid = spawn({"/bin/true"});
  ASSERT_TRUE(probe_until_exit(pid));
  EXPECT_TRUE(kernel::led_alone(pid));
  // kill on the group would succeed here, because the unreaped leader still counts as a member.
  // The failure therefore comes from looking at the members.
  std::optional<Failure> failure = platform->act(pid, Target::work, 2);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (Failure{"the work of " + std::to_string(pid) + " has no member but its exited leader", FailureKind::gone}));
  platform->reap(pid);

  // A group with a member besides its exited leader takes the signal.
  pid_t leader = spawn({"/bin/sh", "-c", "sleep 30 & exit 0"});
  ASSERT_TRUE(probe_until_exit(leader));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kernel::led_alone(leader) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(kernel::led_alone(leader));
  // SIGKILL to the group also ends the sleep left behind, which would otherwise run on for its 30
  // seconds.
  EXPECT_FALSE(platform->act(leader, Target::work, 3));
  platform->reap(leader);
}

TEST_F(Processes, Pace) {
  pid_t pid = spawn({"/bin/sleep", "30"});
  std::string born = birth(pid);
  std::string context = "tempo of " + std::to_string(pid) + ": ";
  // kind and message are compared only for failed cases; the others carry fillers there.
  struct Case {
    std::string birth;
    std::uint8_t launch, wanted;
    frames::Kept::State state;
    FailureKind kind;
    std::string message;
  };
  // The cases share one process and depend on their order: going from 0 to 2 is a change the first
  // time and unchanged the second, until the next case goes back to 0. "0:0" is well formed but
  // not this child's birth, so it is stale, while "1:2:3" and "12" are malformed.
  std::vector<Case> cases = {
      {"1:2:3", 0, 2, frames::Kept::failed, FailureKind::system, context + "Invalid argument (os error 22)"},
      {"12", 0, 2, frames::Kept::failed, FailureKind::system, context + "Invalid argument (os error 22)"},
      {"0:0", 0, 2, frames::Kept::failed, FailureKind::stale, context + "Stale file handle (os error 116)"},
      {born, 0, 1, frames::Kept::failed, FailureKind::unsupported, context + "Operation not supported (os error 95)"},
      {born, 1, 0, frames::Kept::failed, FailureKind::unsupported, context + "Operation not supported (os error 95)"},
      {born, 2, 1, frames::Kept::failed, FailureKind::unsupported, context + "Operation not supported (os error 95)"},
      {born, 0, 0, frames::Kept::unchanged, FailureKind::system, ""},
      {born, 0, 2, frames::Kept::changed, FailureKind::system, ""},
      {born, 0, 2, frames::Kept::unchanged, FailureKind::system, ""},
      {born, 2, 0, frames::Kept::changed, FailureKind::system, ""},
      // Utility is kept while the background is set and cleared.
      {born, 1, 1, frames::Kept::unchanged, FailureKind::system, ""},
      {born, 1, 2, frames::Kept::changed, FailureKind::system, ""},
      {born, 1, 2, frames::Kept::unchanged, FailureKind::system, ""},
      {born, 1, 0, frames::Kept::failed, FailureKind::unsupported, context + "Operation not supported (os error 95)"},
      {born, 1, 1, frames::Kept::changed, FailureKind::system, ""},
  };
  bool background = false;
  for (const Case& c : cases) {
    frames::Kept kept = platform->pace(static_cast<std::uint32_t>(pid), c.birth, c.launch, c.wanted);
    SCOPED_TRACE(c.birth + " launch " + std::to_string(c.launch) + " wanted " + std::to_string(c.wanted));
    EXPECT_EQ(kept.state, c.state);
    if (c.state == frames::Kept::failed) {
      EXPECT_EQ(kept.failure, (Failure{c.message, c.kind}));
    } else {
      // Only a success moves the expected state. The failed step from 2 to 0 with launch 1 must
      // leave the process in SCHED_BATCH.
      background = c.wanted == 2;
    }
    // The kernel is asked directly, so a reported change that did not happen would show.
    EXPECT_EQ(::sched_getscheduler(pid), background ? SCHED_BATCH : SCHED_OTHER);
  }
  EXPECT_EQ(::sched_getscheduler(pid), SCHED_OTHER);
  // A pid that the system never hands out: the birth text is judged first.
  for (std::uint32_t beyond : {std::uint32_t{1} << 31, std::uint32_t{0xffffffff}}) {
    // 1 << 31 is the first value that no longer fits a signed 32-bit pid. A malformed birth gives
    // error 22 even then, and a well-formed one gives "No such process".
    std::string named = "tempo of " + std::to_string(beyond) + ": ";
    EXPECT_EQ(platform->pace(beyond, "1:2:3", 0, 2).failure,
              (Failure{named + "Invalid argument (os error 22)", FailureKind::system}));
    EXPECT_EQ(platform->pace(beyond, "1:2", 0, 2).failure, (Failure{named + "No such process (os error 3)", FailureKind::gone}));
  }
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(probe_until_exit(pid));
  // Until it is reaped, the killed child still occupies its pid, so the expected "gone" needs this
  // first.
  platform->reap(pid);
  EXPECT_EQ(platform->pace(static_cast<std::uint32_t>(pid), born, 0, 2).failure.kind, FailureKind::gone);
}

TEST_F(Processes, KeepHandle) {
  // 2147483648 is one more than an int can hold and is refused as a number; one less is a possible
  // descriptor, but not an open one.
  EXPECT_EQ(platform->keep_handle(std::uint64_t{1} << 31), "2147483648 is not a descriptor");
  EXPECT_EQ(platform->keep_handle((std::uint64_t{1} << 31) - 1), "descriptor 2147483647 is not open: errno 9");
  // dup gives a descriptor without close-on-exec. keep_handle returns no message on success and
  // must have set the flag, so that programs started later do not inherit it.
  int fd = ::dup(0);
  EXPECT_FALSE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(platform->keep_handle(static_cast<std::uint64_t>(fd)));
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
}

}  // namespace
