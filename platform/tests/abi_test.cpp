/*
 * Calls the library's exported functions directly and checks the codes they return, the error text
 * they leave for the calling thread, and values that can be compared with what the kernel reports.
 * The checks on the error text share one pattern: record a known text, make the call under test,
 * then read the text back on the same thread. Scheduling policies are changed in short-lived
 * threads and mounts in a forked child, so the main thread of the test keeps its own.
 */
#include "library.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A text that only a failing call records, to see whether a later call kept it.
void record_marker() {
  // A failed ASSERT here leaves only this helper, not the test that called it, so the caller still
  // runs its own checks.
  ASSERT_EQ(FUNDAMEL(fundamel_limits)(nullptr), -5);
  ASSERT_STREQ(FUNDAMEL(fundamel_error)(), "null limits buffer");
}

// One row of the table below: a call with its arguments already bound, and what it must return and
// leave as the thread's text.
struct ArgumentCase {
  const char* name;
  std::function<int()> call;
  const char* text;  // the usage calls record none: the text before stays
  // Rows that leave this out expect -5. The usage rows name their own code: -EINVAL for the four
  // that take a record array, plain EINVAL for the machine call.
  int code = -5;
};

TEST(Arguments, EachFaultHasItsCodeAndText) {
  // Only 16 bytes stand behind this pointer although some rows claim 16385, so those calls have to
  // be refused before a byte is moved.
  char bytes[16] = {};
  std::int32_t fds[4] = {};
  // Readiness comes in pairs of words: a length of 1 cannot hold one pair and is refused, while 4
  // has room for two and lets the call get as far as its handle check.
  std::uint64_t words[4] = {};
  FundamelReceiveOutcome received{};
  FundamelInterruptOutcome interrupted{};
  const char* receive = "receive needs a byte buffer, a descriptor buffer and a count slot";
  const char* geometry = "terminal geometry must be within 1..=65535";
  const char* ids = "a group and its leader are positive ids";
  const char* pair = "the readiness buffer must hold at least one pair";
  std::uint8_t* answer = nullptr;
  std::size_t length = 0;
  // The bad pid stands second. A count of 1 passes only the valid 1, a count of 2 brings in the 0,
  // so a check that stopped at the first entry would show.
  const std::int32_t pids[] = {1, 0};
  const char* slot = "null answer slot";
  const char* list = "the pids must be a list";
  const char* positive = "a pid must be positive";
  const char* selection = "the process selection is not known";
  FundamelIdentityRecord identity{};
  FundamelProcessUsage usage{};
  FundamelGpuUsage gpu{};
  const char* kept = "null descriptor pair slot";
  // The lambdas capture the locals above by reference and run only in the loop, so those locals
  // must outlive the table. Some rows hold two faults and so pin which check answers first: a take
  // with a null buffer and a null handle must name the buffer.
  const ArgumentCase cases[] = {
      {"limits", [] { return FUNDAMEL(fundamel_limits)(nullptr); }, "null limits buffer"},
      {"pair", [] { return FUNDAMEL(fundamel_fd_pair)(nullptr); }, "null descriptor pair slot"},
      {"read null", [] { return FUNDAMEL(fundamel_fd_read)(0, nullptr, 1); }, "read buffer must hold 1..=16384 bytes"},
      {"read 0", [&] { return FUNDAMEL(fundamel_fd_read)(0, bytes, 0); }, "read buffer must hold 1..=16384 bytes"},
      {"read 16385", [&] { return FUNDAMEL(fundamel_fd_read)(0, bytes, 16385); },
       "read buffer must hold 1..=16384 bytes"},
      {"write null", [] { return FUNDAMEL(fundamel_fd_write)(1, nullptr, 1); },
       "write buffer must hold 1..=16384 bytes"},
      {"write 0", [&] { return FUNDAMEL(fundamel_fd_write)(1, bytes, 0); }, "write buffer must hold 1..=16384 bytes"},
      {"write 16385", [&] { return FUNDAMEL(fundamel_fd_write)(1, bytes, 16385); },
       "write buffer must hold 1..=16384 bytes"},
      {"receive capacity 0", [&] { return FUNDAMEL(fundamel_fd_receive)(0, bytes, 16, fds, 0, &received); }, receive},
      {"receive length 0", [&] { return FUNDAMEL(fundamel_fd_receive)(0, bytes, 0, fds, 4, &received); }, receive},
      {"receive no bytes", [&] { return FUNDAMEL(fundamel_fd_receive)(0, nullptr, 16, fds, 4, &received); }, receive},
      {"receive no fds", [&] { return FUNDAMEL(fundamel_fd_receive)(0, bytes, 16, nullptr, 4, &received); }, receive},
      {"receive no outcome", [&] { return FUNDAMEL(fundamel_fd_receive)(0, bytes, 16, fds, 4, nullptr); }, receive},
      {"terminal", [] { return FUNDAMEL(fundamel_fd_terminal)(0, 1, nullptr); }, "null info buffer"},
      {"foreground", [] { return FUNDAMEL(fundamel_fd_foreground)(0, nullptr); }, "null foreground buffer"},
      {"resize rows 0", [] { return FUNDAMEL(fundamel_fd_resize)(0, 0, 80); }, geometry},
      {"resize columns 65536", [] { return FUNDAMEL(fundamel_fd_resize)(0, 24, 65536); }, geometry},
      {"interrupt null", [] { return FUNDAMEL(fundamel_fd_interrupt)(0, 3, 0, 0, nullptr); },
       "null interrupt outcome buffer"},
      {"interrupt 0", [&] { return FUNDAMEL(fundamel_fd_interrupt)(0, 0, 0, 0, &interrupted); },
       "the interrupt character must be an active byte"},
      {"interrupt 255", [&] { return FUNDAMEL(fundamel_fd_interrupt)(0, 255, 0, 0, &interrupted); },
       "the interrupt character must be an active byte"},
      {"group 0", [] { return FUNDAMEL(fundamel_group_state)(0, 1, 0); }, ids},
      {"leader -1", [] { return FUNDAMEL(fundamel_group_state)(1, -1, 0); }, ids},
      {"arm", [] { return FUNDAMEL(fundamel_reactor_arm)(nullptr, 0, 1, 1, 0); }, "null reactor handle"},
      {"take null buffer", [] { return FUNDAMEL(fundamel_reactor_take)(nullptr, nullptr, 2); }, pair},
      {"take one word", [&] { return FUNDAMEL(fundamel_reactor_take)(nullptr, words, 1); }, pair},
      {"take null handle", [&] { return FUNDAMEL(fundamel_reactor_take)(nullptr, words, 4); }, "null reactor handle"},
      {"close", [] { return FUNDAMEL(fundamel_reactor_close)(nullptr); }, "null reactor handle"},
      {"dispose", [] { return FUNDAMEL(fundamel_reactor_dispose)(nullptr); }, "null reactor handle"},
      {"table answer", [&] { return FUNDAMEL(fundamel_process_table)(0, nullptr, 0, nullptr, nullptr, &length); },
       slot},
      {"table length", [&] { return FUNDAMEL(fundamel_process_table)(0, nullptr, 0, nullptr, &answer, nullptr); },
       slot},
      {"table count -1", [&] { return FUNDAMEL(fundamel_process_table)(1, pids, -1, nullptr, &answer, &length); },
       list},
      {"table no pids", [&] { return FUNDAMEL(fundamel_process_table)(1, nullptr, 1, nullptr, &answer, &length); },
       list},
      {"table pid 0", [&] { return FUNDAMEL(fundamel_process_table)(1, pids, 2, nullptr, &answer, &length); },
       positive},
      {"table no terminal",
       [&] { return FUNDAMEL(fundamel_process_table)(2, nullptr, 0, nullptr, &answer, &length); }, selection},
      {"table kind 3", [&] { return FUNDAMEL(fundamel_process_table)(3, nullptr, 0, "/dev/tty", &answer, &length); },
       selection},
      {"release", [] { return FUNDAMEL(fundamel_processes_release)(nullptr, 4); }, "null answer"},
      {"facts answer", [&] { return FUNDAMEL(fundamel_process_facts)(pids, 1, nullptr, &length); }, slot},
      {"facts length", [&] { return FUNDAMEL(fundamel_process_facts)(pids, 1, &answer, nullptr); }, slot},
      {"facts count -1", [&] { return FUNDAMEL(fundamel_process_facts)(pids, -1, &answer, &length); }, list},
      {"facts no pids", [&] { return FUNDAMEL(fundamel_process_facts)(nullptr, 2, &answer, &length); }, list},
      {"facts pid 0", [&] { return FUNDAMEL(fundamel_process_facts)(pids, 2, &answer, &length); }, positive},
      {"identity null", [] { return FUNDAMEL(fundamel_process_identity)(0, nullptr); }, "null identity buffer"},
      {"identity pid 0", [&] { return FUNDAMEL(fundamel_process_identity)(0, &identity); }, "the pid must be positive"},
      {"descriptors pid 0", [] { return FUNDAMEL(fundamel_process_descriptors)(0); }, "the pid must be positive"},
      {"usage null records", [] { return FUNDAMEL(execution_usage_all)(nullptr, 1); }, kept, -EINVAL},
      {"usage capacity -1", [&] { return FUNDAMEL(execution_usage_all)(&usage, -1); }, kept, -EINVAL},
      {"gpu null records", [] { return FUNDAMEL(execution_usage_gpu)(nullptr, 1); }, kept, -EINVAL},
      {"gpu capacity -1", [&] { return FUNDAMEL(execution_usage_gpu)(&gpu, -1); }, kept, -EINVAL},
      {"machine null", [] { return FUNDAMEL(execution_usage_machine)(nullptr); }, kept, EINVAL},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the same text. A row that expects other words can pass only if its
    // own call recorded them, and a usage row passes only if its call left these alone.
    FUNDAMEL(fundamel_fd_pair)(nullptr);  // another text first
    // Sevens cannot be mistaken for cleared fields, so zeros after the call prove that the library
    // wrote them.
    interrupted = {7, 7, 7};
    EXPECT_EQ(c.call(), c.code);
    EXPECT_STREQ(FUNDAMEL(fundamel_error)(), c.text);
    // A refused interrupt character still clears the outcome, so a caller never finds old values
    // there. The third interrupt row passes no buffer and has nothing to check.
    if (std::strcmp(c.name, "interrupt 0") == 0 || std::strcmp(c.name, "interrupt 255") == 0) {
      EXPECT_EQ(interrupted.queued, 0u);
      EXPECT_EQ(interrupted.signaled, 0u);
      EXPECT_EQ(interrupted.flag_clear, 0u);
    }
  }
}

// A call that must return its code without recording a text. There is no text field because the
// marker is expected after every row.
struct UntouchedCase {
  const char* name;
  std::function<int()> call;
  int code;
};

// Success and the codes -2, -3 and -7 leave the thread's text as it was. A caller therefore has to
// look at the code first: after one of these the text may belong to an older failure.
TEST(LastError, UntouchedByAgainBadDescriptorHungUpAndSuccess) {
  int sockets[2];
  // Nothing is ever written to this pair, and it is non-blocking, so a read finds no data and
  // gives -2 instead of waiting.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sockets), 0);
  int pipe_ends[2];
  // The read end is closed at once, so a write to the other end has no reader left and must give
  // -7.
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[0]);
  char byte = 'x';
  std::int32_t pair[2] = {-1, -1};
  // Descriptor 1 << 20 is 1048576, far above the few this test opens, so no open file is expected
  // behind it.
  const UntouchedCase cases[] = {
      {"again", [&] { return FUNDAMEL(fundamel_fd_read)(sockets[0], &byte, 1); }, -2},
      {"bad descriptor", [&] { return FUNDAMEL(fundamel_fd_read)(1 << 20, &byte, 1); }, -3},
      {"hung up", [&] { return FUNDAMEL(fundamel_fd_write)(pipe_ends[1], &byte, 1); }, -7},
      {"success", [&] { return FUNDAMEL(fundamel_fd_pair)(pair); }, 0},
  };
  for (const UntouchedCase& c : cases) {
    SCOPED_TRACE(c.name);
    record_marker();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "null limits buffer");
  }
  // The success row fills pair with two new descriptors. Had that call failed, the entries would
  // still be -1 and closing them would do nothing.
  for (int fd : {sockets[0], sockets[1], pipe_ends[1], pair[0], pair[1]}) ::close(fd);
}

TEST(LastError, IsPerThreadAndEmptyOnAFreshThread) {
  record_marker();
  std::string fresh = "unset";
  // The new thread has recorded nothing, so it must see an empty string and not this thread's
  // marker. The text is copied inside the thread, so no pointer from it is used after it has
  // ended.
  std::thread([&] { fresh = FUNDAMEL(fundamel_error)(); }).join();
  EXPECT_EQ(fresh, "");

  std::atomic<int> ready{0};
  std::string texts[2];
  // Each thread records its own failure and then waits until both have done so before it reads. If
  // the text were shared, the later failure would appear in both answers; without the wait, one
  // thread could read before the other had written and the test would pass by luck.
  auto fail_then_read = [&](int which) {
    if (which == 0)
      FUNDAMEL(fundamel_fd_pair)(nullptr);
    else
      FUNDAMEL(fundamel_fd_resize)(0, 0, 0);
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    texts[which] = FUNDAMEL(fundamel_error)();
  };
  std::thread a(fail_then_read, 0), b(fail_then_read, 1);
  a.join();
  b.join();
  EXPECT_EQ(texts[0], "null descriptor pair slot");
  EXPECT_EQ(texts[1], "terminal geometry must be within 1..=65535");
  // This thread's marker from the start of the test has survived the failures of the two other
  // threads.
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "null limits buffer");
}

TEST(LastError, StaysValidUntilTheNextRecordedText) {
  FUNDAMEL(fundamel_fd_pair)(nullptr);
  const char* text = FUNDAMEL(fundamel_error)();
  // The address of text serves only as a one-byte buffer. The descriptor is not open, so the call
  // gives -3 and stores nothing there; it records no text either, which is what keeps the earlier
  // pointer valid.
  EXPECT_EQ(FUNDAMEL(fundamel_fd_read)(1 << 20, &text, 1), -3);
  // Both sides are plain pointers, so this compares addresses; the characters are compared after
  // it.
  EXPECT_EQ(FUNDAMEL(fundamel_error)(), text);
  EXPECT_STREQ(text, "null descriptor pair slot");
}

// Gives the soft limit in the form the library reports it: a limit of 1024 stays 1024, and an
// unlimited one becomes the largest 64-bit value.
std::uint64_t soft(int resource) {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(resource, &limit), 0);
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

TEST(Limits, SoftLimitsAndTheTerminalMaximum) {
  // Each case runs as its own process, so this process's limits are its own.
  // An unlimited soft limit, where the hard limit is unlimited or may be raised.
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  // Where the limit cannot be raised, the test goes on with the one it has and leaves out only the
  // check for the largest value.
  const bool infinite = ::setrlimit(RLIMIT_NPROC, &unlimited) == 0;
  FundamelSystemLimits limits{};
  ASSERT_EQ(FUNDAMEL(fundamel_limits)(&limits), 0) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(limits.open_descriptors, soft(RLIMIT_NOFILE));
  EXPECT_EQ(limits.user_processes, soft(RLIMIT_NPROC));
  if (infinite) {
    // The number is written out, 2^64 - 1, so that this check does not lean on the conversion in
    // soft().
    EXPECT_EQ(limits.user_processes, 18446744073709551615u);
  }
  // Stays 0 if the file cannot be read. The last check then fails, so an equality of two zeros is
  // not enough to pass.
  std::uint64_t terminals = 0;
  std::ifstream("/proc/sys/kernel/pty/max") >> terminals;
  EXPECT_EQ(limits.terminals, terminals);
  EXPECT_GT(terminals, 0u);
}

TEST(Identity, SevenLinesInTheirOrderAlwaysTheSamePointer) {
  const char* text = FUNDAMEL(fundamel_identity)();
  // Compares the pointers, not the characters: a second call must hand out the same storage.
  EXPECT_EQ(FUNDAMEL(fundamel_identity)(), text);
  std::string all = text;
  ASSERT_FALSE(all.empty());
  // getline takes this last newline as the end of the seventh line, so the loop below yields no
  // empty eighth one.
  EXPECT_EQ(all.back(), '\n');
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream stream(all);
  for (std::string line; std::getline(stream, line);) {
    // Splits at the first equals sign, so a value may itself contain more of them.
    const auto equals = line.find('=');
    ASSERT_NE(equals, std::string::npos) << line;
    lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  ASSERT_EQ(lines.size(), 7u);
  // The keys of this line and of the fifth are not compared here, only their values.
  EXPECT_EQ(lines[0].second, "fundamel");
  EXPECT_EQ(lines[1], (std::pair<std::string, std::string>{"version", "0.1.0"}));
  EXPECT_EQ(lines[2].first, "target");
  EXPECT_EQ(lines[3].first, "profile");
  EXPECT_FALSE(lines[4].second.empty());
  EXPECT_EQ(lines[5].first, "source");
  // Accepts exactly 64 digits in lower case; a capital A to F is refused.
  auto hex64 = [](const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_TRUE(hex64(lines[5].second)) << lines[5].second;
  EXPECT_EQ(lines[6].first, "closure");
  // Only the part after the last blank must be a digest, so what stands before it may hold blanks
  // of its own. With no blank at all the assertion stops the test before the position is used.
  const auto blank = lines[6].second.rfind(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_TRUE(hex64(lines[6].second.substr(blank + 1))) << lines[6].second;
}

TEST(SmallServices, ConstantsAndTheClock) {
  // Asked three times, so an answer that changed from one call to the next would show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(FUNDAMEL(fundamel_terminal_control_descriptors)(), 0);
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &before);
  // The library's reading is taken between two readings of the same raw clock and must lie between
  // them. Equality is allowed, since two readings close together may give the same value.
  const std::uint64_t nanos = FUNDAMEL(fundamel_uptime_nanos)();
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &after);
  // The seconds are widened before the multiplication; 2 s and 5 ns become 2000000005.
  auto value = [](const timespec& t) { return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec); };
  EXPECT_LE(value(before), nanos);
  EXPECT_LE(nanos, value(after));
}

TEST(SmallServices, ThreadInteractiveLeavesTheBatchPolicy) {
  // The policy belongs to one thread, so the change ends with it and the thread that runs the
  // tests keeps its own.
  std::thread([] {
    sched_param param{};
    ASSERT_EQ(::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param), 0);
    EXPECT_EQ(FUNDAMEL(fundamel_thread_interactive)(), 0) << FUNDAMEL(fundamel_error)();
    int policy = -1;
    ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
  }).join();
}

TEST(SmallServices, ThreadInteractiveAsksTheKernelAndKeepsARealTimePolicy) {
  std::thread([] {
    // The thread library remembers SCHED_OTHER; then the thread is moved to the
    // batch policy by its id, as from outside.
    sched_param param{};
    ASSERT_EQ(::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param), 0);
    ASSERT_EQ(::sched_setscheduler(static_cast<pid_t>(::gettid()), SCHED_BATCH, &param), 0);
    EXPECT_EQ(FUNDAMEL(fundamel_thread_interactive)(), 0) << FUNDAMEL(fundamel_error)();
    // Asks the kernel about the calling thread. The thread library's own query could answer from
    // the value it remembers, which is the very thing this case sets apart.
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
  }).join();
  std::thread([] {
    sched_param param{};
    param.sched_priority = 1;
    // Real-time policies need a privilege many machines do not give. The skip returns only from
    // this lambda, and the checks above have already run by then.
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) != 0) GTEST_SKIP() << "no real-time policy here";
    EXPECT_EQ(FUNDAMEL(fundamel_thread_interactive)(), 0) << FUNDAMEL(fundamel_error)();
    EXPECT_EQ(::sched_getscheduler(0), SCHED_FIFO) << "a real-time thread is not demoted";
  }).join();
}

// Looks up the real user's home without the library, for comparison; empty when the lookup fails
// or finds no entry. The entry's strings lie in scratch, so the result has to be a copy.
std::string expected_home() {
  std::vector<char> scratch(1 << 16);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) return "";
  return entry.pw_dir;
}

TEST(UserHome, TheRealUsersHomeOnEveryThreadAtOnce) {
  const std::string home = expected_home();
  ASSERT_FALSE(home.empty()) << "this machine's user database names no home for the test user";
  const char* first = FUNDAMEL(fundamel_user_home)();
  ASSERT_NE(first, nullptr) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(first, home);
  // The threads only count mismatches and the total is judged after they have joined. Eight
  // threads with 200 lookups each make 1600 calls that may overlap.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const char* answer = FUNDAMEL(fundamel_user_home)();
        if (answer == nullptr || home != answer) wrong.fetch_add(1);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(FUNDAMEL(fundamel_user_home)(), home);
}

// Opens without O_CREAT, so a missing path is a failure. The text goes out in a single write,
// because the kernel takes an id map only in one piece.
bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

TEST(UserHome, ALookupThatFailsKeepsTheTextAndSaysWhy) {
  // In a user and mount namespace of its own, a child sees a user database
  // whose entry for it is longer than any buffer the lookup will offer.
  char folder[] = "/tmp/fundamel-passwd-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string database = std::string(folder) + "/passwd";
  {
    std::ofstream out(database);
    // The child will map itself to user 0, so the entry is root's. Its comment field has 3 << 20 =
    // 3145728 letters.
    out << "root:x:0:0:" << std::string(3 << 20, 'g') << ":/root:/bin/sh\n";
  }
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The ids are read before the fork. In a new user namespace without a map, the child would get
  // the kernel's overflow id instead of its own.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it does not flush stdio buffers or run exit
  // handlers copied from the parent.
  if (child == 0) {
    ::close(report[0]);
    // Status 77 tells the parent that this machine does not allow the setup, which becomes a skip
    // and not a failure.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    // The order matters: a process without privilege may write its group map only after setgroups
    // has been denied. A map such as "0 1000 1" makes outside id 1000 the inside id 0, for one id.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      ::_exit(77);
    // Mounts are made private first, so the bind over /etc/passwd stays within the child's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(database.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    const char* home = FUNDAMEL(fundamel_user_home)();
    // A home that is found after all is sent with a prefix, so it cannot be taken for the expected
    // error text.
    const std::string text = home != nullptr ? std::string("home ") + home : FUNDAMEL(fundamel_error)();
    ::_exit(::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  // Ends when the child is gone, because the parent has closed its own copy of the write end.
  // Reading comes before waitpid, so the child cannot be stuck on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The files are removed before the skip and the final check, so neither outcome leaves them
  // behind.
  std::remove(database.c_str());
  ::rmdir(folder);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespace here";
  EXPECT_EQ(text, "the user database names no home directory: Numerical result out of range (os error 34)");
}

}  // namespace
