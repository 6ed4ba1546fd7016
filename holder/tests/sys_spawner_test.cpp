#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "linux/spawner.h"
#include "sys.h"

namespace {

// The -1 defaults remain when the spawn fails, so that case cannot pass for a clean exit, whose
// status is 0.
struct Outcome {
  std::string output;
  int status = -1;
  pid_t pid = -1;
};

// Spawns PATH with the Spawner that SET_UP prepared, its standard output on a
// pipe, and collects what it writes and how it ends.
template <class SetUp>
Outcome run(const char* path, std::vector<std::string> argv, std::vector<std::string> env, int flags, SetUp set_up) {
  sys::Fd read_end, write_end;
  EXPECT_EQ(sys::pipe(&read_end, &write_end), 0);
  auto made = Spawner::create(flags);
  EXPECT_TRUE(made.ok());
  Spawner& spawner = made.value();
  // An empty result means success; a filled one carries the number and text of the error.
  EXPECT_FALSE(spawner.duplicate(write_end.get(), 1));
  set_up(spawner);
  auto spawned = spawner.spawn(path, argv, env);
  EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().text);
  // The parent's write end must go before the read loop, or read would never see end of file.
  write_end.reset();
  Outcome result;
  // Going on with a pid of -1 would make waitpid wait for just any child.
  if (!spawned.ok()) return result;
  result.pid = spawned.value();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  // The child is reaped after the pipe is drained: one that writes more than the pipe holds would
  // otherwise block while the parent waits for it.
  EXPECT_EQ(::waitpid(result.pid, &result.status, 0), result.pid);
  return result;
}

constexpr int kLogicFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | Spawner::cloexec_default;

TEST(Sys, ErrorTexts) {
  EXPECT_EQ(sys::error_text(ENOENT), "No such file or directory (os error 2)");
  // Zero is no error number, so a failure that comes with it is reported as EIO, 5, instead of as
  // success.
  EXPECT_EQ(sys::error_text(0), "Input/output error (os error 5)");
  EXPECT_EQ(sys::context_error("kill 5 SIGTERM", ESRCH), "kill 5 SIGTERM: No such process (os error 3)");
  EXPECT_EQ(sys::errno_message("socketpair", EMFILE), "socketpair: errno 24");
  EXPECT_EQ(sys::errno_message("socketpair", -1), "socketpair: errno 5");
  errno = 0;
  EXPECT_EQ(sys::check(-1), EIO);
  EXPECT_EQ(sys::check(3), 0);
}

TEST(Sys, PairAndPipeAreCloseOnExec) {
  sys::Fd a, b, r, w;
  ASSERT_EQ(sys::socket_pair(&a, &b), 0);
  ASSERT_EQ(sys::pipe(&r, &w), 0);
  for (int fd : {a.get(), b.get(), r.get(), w.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  ASSERT_EQ(sys::set_nonblocking(a.get()), 0);
  char c;
  // The other end is open and silent, so without the non-blocking mode this call would wait
  // forever.
  EXPECT_EQ(::recv(a.get(), &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Sys, HandleClosesWithTheLastReference) {
  sys::Fd r, w;
  ASSERT_EQ(sys::pipe(&r, &w), 0);
  // The number is kept because w is moved from; fcntl on it later tells whether the kernel still
  // has it open.
  int fd = w.get();
  sys::Handle first = sys::share(std::move(w));
  sys::Handle second = first;
  first.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);
  second.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(Spawner, ChildGetsExactlyTheFixedDescriptors) {
  // A descriptor without close-on-exec above the fixed ones is closed all the
  // same; an inherited one survives although it is close-on-exec.
  int loose = ::dup2(0, 30);
  ASSERT_EQ(loose, 30);
  int kept = ::fcntl(0, F_DUPFD_CLOEXEC, 9);
  ASSERT_GE(kept, 9);
  // $$ is the shell's own pid, and testing names under /proc leaves no extra descriptor that would
  // show up in the result.
  std::string script = "for f in 0 1 2 " + std::to_string(kept) + " 30; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done";
  Outcome result = run("/bin/sh", {"sh", "-c", script}, {}, kLogicFlags, [&](Spawner& s) { EXPECT_FALSE(s.inherit(kept)); });
  ::close(loose);
  ::close(kept);
  EXPECT_EQ(result.output, "0 1 2 " + std::to_string(kept) + " ");
}

TEST(Spawner, LooseDescriptorsBelowTheFixedOnesAreClosed) {
  // Descriptors 3, 5 and 6 without close-on-exec, as a host may leave them;
  // the trampoline's layout fixes 0 to 2 and 4.
  std::vector<int> saved;
  // A number that is not open gives -1 here, which the restoring loop below takes as the order to
  // close it again.
  for (int fd : {3, 4, 5, 6}) saved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 40));
  for (int fd : {3, 5, 6}) ASSERT_EQ(::dup2(0, fd), fd);
  // From 50 up, the source cannot be one of the numbers under test.
  sys::Fd startup(::fcntl(0, F_DUPFD_CLOEXEC, 50));
  std::string script = "for f in 3 4 5 6; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done";
  Outcome result = run("/bin/sh", {"sh", "-c", script}, {}, kLogicFlags,
                       [&](Spawner& s) { EXPECT_FALSE(s.duplicate(startup.get(), 4)); });
  for (int i = 0; i < 4; ++i) {
    int fd = 3 + i;
    if (saved[i] >= 0) {
      ::dup2(saved[i], fd);
      ::close(saved[i]);
    } else {
      ::close(fd);
    }
  }
  EXPECT_EQ(result.output, "4 ");
}

TEST(Spawner, EnvironmentIsExactlyTheGivenOne) {
  Outcome result = run("/usr/bin/env", {"env"}, {"A=1", "B=two words"}, kLogicFlags, [](Spawner&) {});
  EXPECT_EQ(result.output, "A=1\nB=two words\n");
  // The argument list is empty too; status 0 tells the empty output apart from a program that
  // failed.
  Outcome empty = run("/usr/bin/env", {}, {}, kLogicFlags, [](Spawner&) {});
  EXPECT_EQ(empty.output, "");
  EXPECT_EQ(empty.status, 0);
}

TEST(Spawner, ChangesDirectoryAndOpens) {
  Outcome result = run("/bin/sh", {"sh", "-c", "pwd; read x || echo eof"}, {}, kLogicFlags, [](Spawner& s) {
    // Reading from /dev/null ends at once, so read fails and the shell prints eof.
    EXPECT_FALSE(s.open(0, "/dev/null", O_RDONLY));
    EXPECT_FALSE(s.chdir("/tmp"));
  });
  EXPECT_EQ(result.output, "/tmp\neof\n");
}

TEST(Spawner, NewSessionEmptyMaskDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // A blocked SIGUSR1 and an ignored SIGUSR2 both pass through exec, so zero bits in the child
  // show that the spawn reset them.
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
  // cat is spawned directly, so what it reports of itself is what the spawn set.
  Outcome result = run("/bin/cat", {"cat", "/proc/self/stat", "/proc/self/status"}, {},
                       kLogicFlags | POSIX_SPAWN_SETSID, [](Spawner&) {});
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  const std::string& out = result.output;
  // The search runs backward from the end of the stat line, because the command name in
  // parentheses may itself hold blanks or parentheses.
  std::size_t paren = out.rfind(')', out.find('\n'));
  ASSERT_NE(paren, std::string::npos);
  int session = 0;
  // State, parent and process group are skipped; the fourth field is the session.
  ASSERT_EQ(std::sscanf(out.c_str() + paren + 1, " %*c %*d %*d %d", &session), 1);
  EXPECT_EQ(session, result.pid);
  // Only the signals 1 to 31 are the Spawner's; the C library keeps its own.
  auto mask = [&](const char* name) {
    std::size_t at = out.find(name);
    return at == std::string::npos ? ~0ULL : std::strtoull(out.c_str() + at + std::strlen(name), nullptr, 16);
  };
  // Signal n is bit n - 1, so the 31 low bits cover signals 1 to 31.
  EXPECT_EQ(mask("SigBlk:\t") & 0x7fffffffULL, 0u);
  EXPECT_EQ(mask("SigIgn:\t") & 0x7fffffffULL, 0u);
}

TEST(Spawner, FailuresNameTheCall) {
  auto made = Spawner::create(kLogicFlags);
  ASSERT_TRUE(made.ok());
  auto spawned = made.value().spawn("/nonexistent/program", {}, {});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().number, ENOENT);
  EXPECT_EQ(spawned.error().text, "posix_spawn: No such file or directory (os error 2)");
  // Descriptor -1 is refused while the action is being added, before any spawn.
  auto bad = made.value().duplicate(-1, 1);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->number, EBADF);
  EXPECT_EQ(bad->text, "posix_spawn_file_actions_adddup2: Bad file descriptor (os error 9)");
}

}  // namespace
