// Executions launched through the real custorel, held across logic runs,
// paced, refused, and launched from the pinned image.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "executions.h"

namespace {

using namespace executions;

TEST_F(Executions, ATerminalExecutionLeadsItsForegroundGroup) {
  start();
  attach();
  // The three commands print one line each: the terminal's name, the shell's process group beside
  // the terminal's foreground group, and the size as rows then columns.
  Launch request{"t", "/bin/sh", {"sh", "-c", "tty; ps -o pgid=,tpgid= -p $$; stty size"}, {"PATH=/usr/bin:/bin"}};
  request.terminal = true;
  request.rows = 33;
  request.columns = 101;
  wire::Reply r = launch(request);
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  ASSERT_EQ(r.fds.size(), 1u);
  Entry e = entry_of(r);
  EXPECT_EQ(e.transport, 1);
  // The leader's pid doubles as the number of its process group, which is what work is compared
  // with below.
  EXPECT_EQ(e.leader, e.work);
  std::vector<std::string> out = lines(read_all(r.fds[0]));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], e.name);
  std::istringstream groups(out[1]);
  std::uint32_t pgid = 0, tpgid = 0;
  groups >> pgid >> tpgid;
  EXPECT_EQ(pgid, e.work);
  EXPECT_EQ(tpgid, e.work);
  EXPECT_EQ(out[2], "33 101");
  // The order is fixed: the exit has to be there before frame 4 reaps the leader, and the reap has
  // to come before frame 5 releases the key. Either one sent early is refused.
  EXPECT_EQ(exit_of("t"), 0);
  EXPECT_EQ(ask(keyed(4, ++id, "t")).kind(), frames::reaped_kind);
  EXPECT_EQ(ask(keyed(5, ++id, "t")).kind(), frames::done_kind);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(Executions, APipeExecutionEchoesItsInputAndIsReaped) {
  start();
  attach();
  wire::Reply r = launch({"c", "/bin/cat", {"cat"}, {}, false, 0, 0, 2});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  ASSERT_EQ(r.fds.size(), 3u);  // output, error, input
  Entry e = entry_of(r);
  EXPECT_EQ(e.transport, 2);
  EXPECT_EQ(e.input, 1);
  int output = r.fds[0], input = r.fds[2];
  std::string bytes = "through the pipes\n";
  ASSERT_EQ(::write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Reads just the bytes that were written. Reading to the end would block, because cat keeps
  // running while its input is open.
  EXPECT_EQ(read_some(output, bytes.size()), bytes);

  // cat sees the end of its input only when no write end is left, so the holder's copy and the
  // test's own both have to be closed.
  EXPECT_EQ(ask(keyed(3, ++id, "c")).kind(), frames::done_kind);
  ::close(input);
  // The number is taken out of kept because it is closed already; closing it a second time could
  // hit a descriptor that has since been given the same number.
  kept.erase(std::find(kept.begin(), kept.end(), input));
  // The echoed line was consumed above, so only the end of the stream is left.
  EXPECT_EQ(read_all(output), "");
  EXPECT_EQ(exit_of("c"), 0);
  wire::Reply reaped = ask(keyed(4, ++id, "c"));
  ASSERT_EQ(reaped.kind(), frames::reaped_kind);
  // A head of 5 bytes, the 5 bytes compared next and 24 more, 34 in all. The head differs between
  // the two requests, so the comparison of the repeated answer starts at offset 5.
  ASSERT_EQ(reaped.body.size(), 5u + 5 + 24);
  EXPECT_EQ(reaped.body.substr(5, 5), std::string("\x01\0\0\0\0", 5));
  // The same reaped frame again.
  EXPECT_EQ(ask(keyed(4, ++id, "c")).body.substr(5), reaped.body.substr(5));

  wire::Reply act = ask(Frame(2, ++id).bytes("c").u8(1).u8(3).finish());
  EXPECT_EQ(act.refused_kind(), 3);
  EXPECT_EQ(act.refused_message(), "the leader was reaped; its pid and work may name another process");
  EXPECT_EQ(ask(keyed(5, ++id, "c")).kind(), frames::done_kind);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(Executions, TheStartupSocketAndLooseHostDescriptorsStayOutOfTheProgram) {
  // A host that leaves descriptor 3 open without close-on-exec.
  bool loose = ::fcntl(3, F_GETFD) < 0;
  // Only when 3 is free does the test occupy it, and only then does it close it again; a
  // descriptor that was already there belongs to someone else.
  if (loose) {
    // dup2 leaves close-on-exec off on the copy, so the number survives the exec that starts the
    // holder.
    ASSERT_EQ(::dup2(0, 3), 3);
  }
  start();
  if (loose) ::close(3);
  attach();
  wire::Reply r = launch({"l", "/bin/ls", {"ls", "/proc/self/fd"}});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  // 3 is the listing's own directory.
  EXPECT_EQ(lines(read_all(r.fds[0])), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(exit_of("l"), 0);
  // In a working directory of its own, the image is still found.
  r = launch({"d", "/bin/pwd", {"pwd"}, {}, false, 0, 0, 0, 0, dir});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  EXPECT_EQ(read_all(r.fds[0]), dir + "\n");
  EXPECT_EQ(exit_of("d"), 0);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(Executions, ExecutionsGetTheSoftDescriptorLimitTheHolderFound) {
  // The prefix runs the holder with a soft limit of 256 and a hard one of 4096. A soft limit that
  // the holder raised for itself and passed on would show as a first line above 256.
  start({}, {"prlimit", "--nofile=256:4096", "--"});
  attach();
  wire::Reply r = launch({"n", "/bin/sh", {"sh", "-c", "ulimit -n; ulimit -Hn"}});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  EXPECT_EQ(read_all(r.fds[0]), "256\n4096\n");
  EXPECT_EQ(exit_of("n"), 0);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(Executions, AHeldExecutionOutlivesItsLogic) {
  start({"bridge " + dir + "/logic.sock"});
  attach();
  wire::Reply r = launch({"s", "/bin/sleep", {"sleep", "60"}});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  Entry first = entry_of(r);
  // A pid can be given out again after its process ends, so the birth is compared along with it
  // wherever the same process has to be recognised.
  EXPECT_EQ(first.birth, birth_of(static_cast<pid_t>(first.leader)));
  EXPECT_EQ(ask(Frame(7, ++id).finish()).kind(), frames::done_kind);
  // Death by a signal is expected as 128 plus its number, here 128 + 9 = 137.
  end_logic(128 + SIGKILL);

  std::vector<wire::Reply> greeting = attach();
  ASSERT_EQ(greeting.size(), 2u);
  // The u32 at offset 9 of the first frame is expected to match the single held frame that follows
  // it.
  EXPECT_EQ(greeting[0].u32(9), 1u);
  ASSERT_EQ(greeting[1].kind(), frames::held_kind);
  Entry held = entry_of(greeting[1]);
  EXPECT_EQ(held.key, "s");
  EXPECT_EQ(held.leader, first.leader);
  EXPECT_EQ(held.birth, first.birth);
  EXPECT_EQ(held.birth, birth_of(static_cast<pid_t>(held.leader)));
  // No exit code yet: the program is still running when the new logic is told about it.
  EXPECT_FALSE(held.code);
  EXPECT_EQ(greeting[1].fds.size(), 2u);
  // The numbers received now are new ones in this process, so fstat checks that they are open and
  // that the first is a pipe.
  struct stat passed;
  EXPECT_EQ(::fstat(greeting[1].fds[0], &passed), 0);
  EXPECT_TRUE(S_ISFIFO(passed.st_mode));
  // Ending the logic must leave the program alone; only the vacate below may end it, long before
  // its 60 seconds are over.
  EXPECT_FALSE(ended(static_cast<pid_t>(held.leader)));
  vacate();
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(eventually([&] { return ended(static_cast<pid_t>(held.leader)); }));
  EXPECT_EQ(errors(), "custorel: the logic was ended by SIGKILL\n");
}

// The descriptors PID has open, and what each names.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> open;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  // A pid that is gone, or whose folder may not be read, gives an empty map rather than an error.
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      // readlinkat writes no terminating NUL, so the string is built from the returned length. A
      // descriptor closed between the listing and this call stays in the map with an empty name.
      ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
      open[std::atoi(e->d_name)] = n < 0 ? "" : std::string(target, static_cast<std::size_t>(n));
    }
    ::closedir(d);
  }
  return open;
}

TEST_F(Executions, AHolderOutOfDescriptorsKeepsItsExecutionsAndTriesAgain) {
  start();
  attach();
  wire::Reply r = launch({"s", "/bin/sleep", {"sleep", "60"}});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  Entry launched_entry = entry_of(r);
  pid_t leader = static_cast<pid_t>(launched_entry.leader);

  // Lowered to the idle holder's first free descriptor, the limit leaves it none.
  std::map<int, std::string> taken = descriptors_of(holder);
  // Finds the lowest number not in use: with 0, 1, 2, 3 and 5 open it stops at 4.
  int first_free = 0;
  while (taken.count(first_free) != 0) ++first_free;
  rlimit normal;
  ASSERT_EQ(::prlimit(holder, RLIMIT_NOFILE, nullptr, &normal), 0);
  rlimit exhausted = normal;
  // The limit is one more than the highest number that may be given out. With 0 to 3 taken, a
  // limit of 4 leaves nothing to open, while descriptors already open, even above it, keep
  // working.
  exhausted.rlim_cur = static_cast<rlim_t>(first_free);
  ASSERT_EQ(::prlimit(holder, RLIMIT_NOFILE, &exhausted, nullptr), 0);

  // The channel goes first and its number comes free, then the logic ends.
  channel.reset();
  reader.reset();
  // A socket shows up in /proc as a link beginning with "socket:", so the holder has let go of its
  // channel once no such link is left.
  auto holds_a_socket = [&] {
    for (const auto& [fd, name] : descriptors_of(holder))
      if (name.rfind("socket:", 0) == 0) return true;
    return false;
  };
  // Waiting here fixes the order of the two events. The closed channel frees at most one number
  // below the limit and a socket pair needs two, so each new start still fails with errno 24,
  // EMFILE.
  ASSERT_TRUE(eventually([&] { return !holds_a_socket(); }));
  end_logic(128 + SIGKILL);

  // One line for the logic's end, then one per failed attempt: nothing
  // recurses, and the attempts follow the back-off.
  const std::string would_not = "custorel: the logic would not start: socketpair: errno 24";
  // Returns an empty string while the log holds just the expected lines, else the first mismatch
  // in words, so that a failed comparison prints it.
  auto unexpected = [&]() -> std::string {
    std::vector<std::string> written = lines(errors());
    if (written.empty() || written[0] != "custorel: the logic was ended by SIGKILL") return "no line for the logic's end";
    for (std::size_t i = 1; i < written.size(); ++i)
      if (written[i] != would_not) return "line " + std::to_string(i + 1) + ": " + written[i];
    return "";
  };
  int status = 0;
  bool gone = false;
  ASSERT_TRUE(eventually([&] {
    // Once waitpid has collected the holder, a further call returns -1, so the flag keeps the
    // first positive answer.
    gone = gone || ::waitpid(holder, &status, WNOHANG) == holder;
    // Three lines are the logic's end and two failed attempts, the least that shows the holder
    // tried again after a failure.
    return gone || lines(errors()).size() >= 3;
  }));
  // The pid has been collected and may soon name another process, so it is dropped before the
  // assertion leaves the test.
  if (gone) holder = -1;
  ASSERT_FALSE(gone) << "custorel ended with status " << status;
  ASSERT_EQ(unexpected(), "");
  EXPECT_FALSE(ended(leader));

  // Raising the limit is all the test does here: the holder's own next attempt has to start the
  // logic that attach() then meets.
  ASSERT_EQ(::prlimit(holder, RLIMIT_NOFILE, &normal, nullptr), 0);
  std::vector<wire::Reply> greeting = attach();
  ASSERT_EQ(greeting.size(), 2u);
  Entry held = entry_of(greeting[1]);
  EXPECT_EQ(held.key, "s");
  EXPECT_EQ(held.leader, launched_entry.leader);
  EXPECT_EQ(held.birth, launched_entry.birth);
  ASSERT_EQ(greeting[1].fds.size(), 2u);
  for (int fd : greeting[1].fds) {
    struct stat passed;
    EXPECT_EQ(::fstat(fd, &passed), 0);
    EXPECT_TRUE(S_ISFIFO(passed.st_mode));
  }
  // Further attempts may have failed before the limit was restored; the log may be longer now but
  // must hold no other kind of line.
  EXPECT_EQ(unexpected(), "");
  vacate();
  EXPECT_EQ(finish(), 0);
}

int io_class(pid_t pid) {
  // The value keeps the class above 13 bits of priority data: the idle class 3 is stored as 3 <<
  // 13 = 24576, and shifting that back gives 3. A failed call is passed on as -1, which is no
  // class.
  long value = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, pid);
  return value < 0 ? -1 : static_cast<int>(value >> 13);
}

TEST_F(Executions, BackgroundPaceAndItsEnd) {
  // Without privilege: every capability dropped for the holder and its children.
  std::vector<std::string> prefix;
  // Only root has capabilities to drop. Without this, a run as root could change the pace by
  // privilege and hide a step that an ordinary user is denied.
  if (::geteuid() == 0) prefix = {"setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"};
  start({}, prefix);
  attach();
  wire::Reply r = launch({"p", "/bin/sleep", {"sleep", "60"}, {}, false, 0, 0, 0, 2});
  ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
  Entry e = entry_of(r);
  pid_t pid = static_cast<pid_t>(e.leader);
  std::string status = read_file("/proc/" + std::to_string(holder) + "/status");
  EXPECT_NE(status.find("CapEff:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(e.pace, 2);
  EXPECT_EQ(::sched_getscheduler(pid), SCHED_BATCH);
  EXPECT_EQ(io_class(pid), 3);  // idle

  // Both items name the same pid with the same two pace bytes and differ only in the birth. The
  // first has to fail without stopping the second.
  wire::Reply paced = ask(Frame(11, ++id).u32(2).u32(e.leader).bytes("1:2").u8(2).u8(0).u32(e.leader).bytes(e.birth).u8(2).u8(0).finish());
  ASSERT_EQ(paced.kind(), frames::paced_kind);
  // Offset 5 skips the head of the frame; the answers then follow in the order of the request, a
  // failed one carrying a kind and a text after its first byte.
  Cursor c{paced.body, 5};
  EXPECT_EQ(c.u32(), 2u);
  EXPECT_EQ(c.u8(), 2);   // failed: the birth names another process
  EXPECT_EQ(c.u8(), 11);
  EXPECT_EQ(c.bytes().rfind("tempo of " + std::to_string(pid), 0), 0u);
  EXPECT_EQ(c.u8(), 1);   // changed
  EXPECT_EQ(::sched_getscheduler(pid), SCHED_OTHER);
  // Only the idle class is ruled out, as the class that a process returns to need not be a
  // particular one.
  EXPECT_NE(io_class(pid), 3);
  vacate();
  EXPECT_EQ(finish(), 0);
}

TEST_F(Executions, VacateEndsHeldExecutionsWithTheirWork) {
  start();
  attach();
  wire::Reply shell = launch({"v", "/bin/sh", {"sh", "-c", "sleep 60 & echo $!; wait"}, {"PATH=/usr/bin:/bin"}});
  ASSERT_EQ(shell.kind(), frames::launched_kind) << shell.refused_message();
  // Reads byte by byte up to the newline. The shell and its background sleep keep the pipe open,
  // so reading to the end would block for as long as they run.
  std::string line = read_some(shell.fds[0], 1);
  while (!line.empty() && line.back() != '\n') {
    std::string more = read_some(shell.fds[0], 1);
    if (more.empty()) break;
    line += more;
  }
  pid_t background = std::atoi(line.c_str());
  ASSERT_GT(background, 0);
  Launch terminal{"w", "/bin/sleep", {"sleep", "60"}};
  terminal.terminal = true;
  wire::Reply second = launch(terminal);
  ASSERT_EQ(second.kind(), frames::launched_kind) << second.refused_message();
  vacate();
  EXPECT_EQ(finish(), 0);
  // The background sleep is the shell's child and not a leader the holder launched, so it ends in
  // time only if the whole work is ended and not just the leader.
  for (pid_t pid : {static_cast<pid_t>(entry_of(shell).leader), background, static_cast<pid_t>(entry_of(second).leader)})
    EXPECT_TRUE(eventually([&] { return ended(pid); })) << pid;
  EXPECT_EQ(errors(), "");
}

TEST_F(Executions, RefusalsOfRequests) {
  start();
  attach();
  // Two executions stay alive through the table below: "s" has pipes but no input, "t" has a
  // terminal. Several refusals depend on exactly that difference.
  ASSERT_EQ(launch({"s", "/bin/sleep", {"sleep", "60"}}).kind(), frames::launched_kind);
  Launch terminal{"t", "/bin/sleep", {"sleep", "60"}};
  terminal.terminal = true;
  ASSERT_EQ(launch(terminal).kind(), frames::launched_kind);
  Launch flat = terminal;
  flat.key = "flat";
  flat.rows = 0;

  const std::string no_key = "the holder holds no execution under this key";
  struct Case {
    std::string frame;
    std::uint8_t kind;
    std::string message;
  };
  // A refused request must leave nothing behind. The key "x" is used again and again, so if one of
  // those launches took hold, the next would be refused with kind 1 for a duplicate key. Strings
  // with a NUL inside are built with an explicit length, since a plain literal would be cut at the
  // NUL.
  std::vector<Case> cases = {
      {Launch{"s", "/bin/true", {}}.frame(100), 1, "the holder already holds an execution under this key"},
      {Launch{"x", std::string("/bin/tr\0ue", 10), {}}.frame(101), 7, "the program path carries a NUL"},
      {Launch{"x", "/bin/true", {"a", std::string("b\0", 2)}}.frame(102), 7, "an argument carries a NUL"},
      {Launch{"x", "/bin/true", {}, {std::string("A=\0", 3)}}.frame(103), 7, "an environment entry carries a NUL"},
      {Launch{"x", "/bin/true", {}, {}, false, 0, 0, 0, 0, std::string("/\0", 2)}.frame(106), 7, "the cwd carries a NUL"},
      {flat.frame(104), 6, "terminal geometry must be at least 1x1"},
      {Launch{"x", "/no/such/program", {}}.frame(105), 12, "terminal startup: No such file or directory (os error 2)"},
      {Frame(2, 110).bytes("none").u8(1).u8(0).finish(), 2, no_key},
      {keyed(3, 111, "none"), 2, no_key},
      {keyed(4, 112, "none"), 2, no_key},
      {Frame(8, 113).bytes("none").u8(1).bytes("SIGTERM").finish(), 2, no_key},
      {keyed(9, 114, "none"), 2, no_key},
      {Frame(10, 115).bytes("none").u8(1).finish(), 2, no_key},
      {keyed(4, 116, "s"), 4, "the leader has not exited"},
      {keyed(5, 117, "s"), 4, "the leader must be reaped before the execution is released"},
      {keyed(3, 118, "s"), 5, "the child was given no input pipe"},
      {Frame(10, 119).bytes("t").u8(2).finish(), 5, "the terminal has no separate output pipe"},
      {Frame(8, 120).bytes("s").u8(1).bytes("SIGNOPE").finish(), 7, "SIGNOPE is not a signal of this platform"},
      {Frame(14, 121).finish(), 7, "no bundle was prepared to be activated"},
  };
  for (const Case& c : cases) {
    wire::Reply r = ask(c.frame);
    EXPECT_EQ(r.kind(), frames::refused_kind) << c.message;
    EXPECT_EQ(r.refused_kind(), c.kind) << c.message;
    EXPECT_EQ(r.refused_message(), c.message);
    // A refusal hands over no descriptors, not even for a launch that failed late because its
    // program does not exist.
    EXPECT_TRUE(r.fds.empty());
  }

  // What succeeds beside them.
  struct Success {
    std::string frame;
    std::uint8_t reply;
  };
  // Requests whose aim is already met succeed: releasing an unknown key, closing the input of a
  // terminal twice, and naming generation 7 a second time. SIGCONT does not disturb a running
  // sleep, so "s" is still there to be stopped below.
  std::vector<Success> successes = {
      {keyed(5, 130, "none"), frames::done_kind},
      {keyed(9, 131, "s"), frames::done_kind},
      {Frame(8, 132).bytes("s").u8(2).bytes("SIGCONT").finish(), frames::done_kind},
      {keyed(3, 133, "t"), frames::done_kind},
      {keyed(3, 134, "t"), frames::done_kind},
      {Frame(12, 135).u64(7).finish(), frames::done_kind},
      {Frame(12, 136).u64(7).finish(), frames::done_kind},
  };
  for (const Success& s : successes) EXPECT_EQ(ask(s.frame).kind(), s.reply) << wire::hex(s.frame);
  // Generation 7 was accepted above and stays in force, so 8 conflicts with it while a repeated 7
  // did not.
  wire::Reply other = ask(Frame(12, 137).u64(8).finish());
  EXPECT_EQ(other.refused_kind(), 11);
  EXPECT_EQ(other.refused_message(), "the holder already holds another generation");

  // A stop of the work, then the reap of its leader.
  EXPECT_EQ(ask(Frame(2, 140).bytes("s").u8(2).u8(3).finish()).kind(), frames::done_kind);
  // The stop is answered before the leader's end is known, and a reap sent too early would be
  // refused, so the exit is awaited first.
  EXPECT_TRUE(exit_of("s"));
  EXPECT_EQ(ask(keyed(4, 141, "s")).kind(), frames::reaped_kind);
  wire::Reply signalled = ask(Frame(8, 142).bytes("s").u8(1).bytes("SIGTERM").finish());
  EXPECT_EQ(signalled.refused_kind(), 3);
  EXPECT_EQ(signalled.refused_message(), "the leader was reaped; its pid and work may name another process");
  vacate();
  EXPECT_EQ(finish(), 0);
}

// Names are sorted because readdir gives them in no fixed order, and those beginning with a dot
// are skipped. A folder that cannot be opened looks the same as an empty one.
std::vector<std::string> listing(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tool prints 64 hex digits before the file name, and only those are kept. If it fails, the
// result is shorter, so callers can check the length. The path is put between single quotes and
// must not contain one.
std::string sha256sum(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out.substr(0, 64);
}

TEST_F(Executions, TheLaunchImageIsPinnedOnceAndReused) {
  std::string images = state + "/launch-images";
  ASSERT_EQ(::mkdir(images.c_str(), 0700), 0);
  std::ofstream(images + "/pending-99999") << "half a copy";
  std::ofstream(images + "/" + std::string(64, '0')) << "an older holder";
  std::string hex = sha256sum(CUSTOREL);
  ASSERT_EQ(hex.size(), 64u);

  struct stat first{}, second{};
  // The first pass has to pin the image and the second has to find it. Both must leave the hash as
  // the only name in the folder, so the unfinished copy and the older image are gone.
  for (struct stat* seen : {&first, &second}) {
    start({"exit 3"});
    EXPECT_EQ(finish(), 3);
    EXPECT_EQ(listing(images), std::vector<std::string>{hex});
    ASSERT_EQ(::stat((images + "/" + hex).c_str(), seen), 0);
  }
  EXPECT_EQ(first.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  EXPECT_EQ(read_file(images + "/" + hex), read_file(CUSTOREL));
  // A fresh copy moved into place would have another inode, and one written over the old file
  // another modification time. Equal values show that the second run reused the file.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(errors(), "");
}

TEST_F(Executions, AnImageOthersMayWriteIsNotLaunchedFrom) {
  // Whoever may write the folder or the pinned file chooses what every launch
  // runs: the holder falls back to its running image and says why.
  std::string images = state + "/launch-images";
  std::string pinned = images + "/" + sha256sum(CUSTOREL);
  char real[4096];
  // The expected message names the running image by its resolved path, so links and relative parts
  // in CUSTOREL are resolved first.
  ASSERT_NE(::realpath(CUSTOREL, real), nullptr);
  // The mode of the folder, the mode of a file pinned beforehand (none if absent), and the path
  // that the message has to blame.
  struct Case {
    mode_t folder;
    std::optional<mode_t> file;
    std::string untrusted;
  };
  for (const Case& c : {Case{0777, std::nullopt, images}, Case{0700, 0722, pinned}}) {
    ::unlink((dir + "/error").c_str());
    ::unlink((dir + "/report.runs").c_str());
    ASSERT_EQ(std::system(("rm -rf '" + images + "'").c_str()), 0);
    ASSERT_EQ(::mkdir(images.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask: 0777 under a umask of 022 would become
    // 0755, which others cannot write. chmod sets the bits exactly as given.
    ASSERT_EQ(::chmod(images.c_str(), c.folder), 0);
    if (c.file) {
      // The planted copy has the right name and the right bytes, so its mode 0722 is the only
      // reason left to turn it down.
      std::ofstream(pinned, std::ios::binary) << read_file(CUSTOREL);
      ASSERT_EQ(::chmod(pinned.c_str(), *c.file), 0);
    }
    start();
    attach();
    wire::Reply r = launch({"e", "/bin/echo", {"echo", "launched"}});
    ASSERT_EQ(r.kind(), frames::launched_kind) << r.refused_message();
    EXPECT_EQ(read_all(r.fds[0]), "launched\n");
    EXPECT_EQ(exit_of("e"), 0);
    // Both passes run in the same fixture and launch the key "e", so an exit remembered from the
    // first could pass for that of the second.
    known_exits.clear();
    exits.clear();
    vacate();
    EXPECT_EQ(finish(), 0);
    // The exchange empties kept while its descriptors are closed, so nothing later closes the same
    // numbers again.
    for (int fd : std::exchange(kept, {})) ::close(fd);  // the claim came with the hello
    EXPECT_EQ(errors(), "custorel: launch image could not be pinned (" + c.untrusted +
                            " is writable by group or others); using " + real + "\n");
    struct stat facts;
    if (c.file) {
      ASSERT_EQ(::stat(pinned.c_str(), &facts), 0);
      EXPECT_EQ(facts.st_mode & 07777, *c.file);  // left as it was found
    } else {
      // In a folder that others may write, the holder must not leave a copy or a pending file
      // either.
      EXPECT_TRUE(listing(images).empty());
    }
  }
}

}  // namespace
