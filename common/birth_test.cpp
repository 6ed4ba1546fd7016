/*
 * Checks the birth reader against live processes and hand-made stat texts. The text cases feed
 * fixed strings to the field splitters and the tick conversion; the process cases fork a child or
 * start a thread, and compare births with expected_birth, a second parse of the same /proc file.
 * Each forked child pauses until it is killed, so its /proc entry exists while it is needed, and
 * is then reaped to make it vanish.
 */
#include "birth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct FieldCase {
  const char* text;
  int field;
  const char* expected;  // nullptr: no such field
};

// A program name may itself hold spaces and parentheses: in "12 (a) b) (c) R 7 8" counting starts
// behind the third ')', so field 3 is R. Both splitters must agree on every case.
TEST(StatField, FindsFieldsBehindTheLastParenthesis) {
  const FieldCase cases[] = {
      {"12 (sh) S 1 12 12", 3, "S"},
      {"12 (sh) S 1 12 12", 5, "12"},
      {"12 (a) b) (c) R 7 8", 3, "R"},
      {"12 (a) b) (c) R 7 8", 4, "7"},
      {"12 (x y z) Z 1\n", 4, "1"},
      {"12 (sh) S 1", 6, nullptr},
      {"12 sh S 1", 3, nullptr},
      {"12 (sh) S", 2, nullptr},
  };
  for (const auto& c : cases) {
    const char* begin = nullptr;
    std::size_t size = 0;
    bool found = common::stat_field(c.text, std::strlen(c.text), c.field, &begin, &size);
    // All the fields up to it in one pass, the last of them the same.
    std::string_view fields[8];  // beyond the highest field asked
    bool split = common::stat_fields(c.text, std::strlen(c.text), c.field, fields);
    if (c.expected == nullptr) {
      EXPECT_FALSE(found) << c.text << " field " << c.field;
      EXPECT_FALSE(split) << c.text << " fields to " << c.field;
    } else {
      ASSERT_TRUE(found) << c.text << " field " << c.field;
      EXPECT_EQ(std::string(begin, size), c.expected) << c.text;
      ASSERT_TRUE(split) << c.text << " fields to " << c.field;
      EXPECT_EQ(fields[c.field], c.expected) << c.text;
    }
  }
}

TEST(StatField, TheBirthFromItsFieldOfTicks) {
  const auto hz = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  common::Birth birth;
  ASSERT_EQ(common::birth_from_ticks("12345", 5, &birth), 0);
  // At 100 ticks a second, 12345 ticks are 123 s and 45 ticks of 10000 us each, so 450000 us.
  EXPECT_EQ(birth, (common::Birth{12345 / hz, (12345 % hz) * (1000000 / hz)}));
  EXPECT_EQ(common::birth_from_ticks("12a45", 5, &birth), EIO);
  EXPECT_EQ(common::birth_from_ticks("", 0, &birth), EIO);
}

// The start time as /proc/PID/stat gives it, converted by hand.
common::Birth expected_birth(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Skips the parenthesis and the space, so the first word read is field 3 and the twentieth is
  // field 22.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string word;
  for (int field = 3; field <= 22; ++field) rest >> word;
  const unsigned long long ticks = std::stoull(word);
  const long hz = sysconf(_SC_CLK_TCK);
  return {ticks / hz, (ticks % hz) * (1000000 / hz)};
}

TEST(Birth, OfThisProcessAndAChild) {
  common::Birth mine;
  ASSERT_EQ(common::birth_of(getpid(), &mine), 0);
  EXPECT_EQ(mine, expected_birth(getpid()));
  EXPECT_LT(mine.micros, 1000000u);

  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  common::Birth theirs;
  ASSERT_EQ(common::birth_of(child, &theirs), 0);
  EXPECT_EQ(theirs, expected_birth(child));
  // Two starts within one clock tick give equal births, so a tie is allowed.
  EXPECT_TRUE(theirs.seconds > mine.seconds || (theirs.seconds == mine.seconds && theirs.micros >= mine.micros));
  common::Birth as_child;
  ASSERT_EQ(common::birth_of_child(child, &as_child), 0);
  EXPECT_EQ(as_child, theirs);
  kill(child, SIGKILL);
  // Until it is waited for, a killed child stays a zombie that still has its /proc entry.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(common::birth_of(child, &theirs), ESRCH);
  EXPECT_EQ(common::birth_of_child(child, &theirs), ESRCH);
}

TEST(Birth, DirectoryOutlivesTheProcessAsGone) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  int dir = -1;
  ASSERT_EQ(common::open_process_dir(child, &dir), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  common::Birth birth;
  EXPECT_EQ(common::birth_at(dir, &birth), ESRCH);
  close(dir);
}

TEST(Birth, ThreadThatIsNotALeaderIsNoProcess) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) usleep(1000);
  });
  while (tid == 0) usleep(1000);
  common::Birth birth;
  // An EXPECT, not an ASSERT: returning early would destroy a thread that is still joinable, which
  // ends the program.
  EXPECT_EQ(common::birth_of(tid, &birth), ESRCH);
  done = true;
  thread.join();
}

TEST(Birth, NoSuchPid) {
  common::Birth birth;
  EXPECT_EQ(common::birth_of(0, &birth), ESRCH);
  EXPECT_EQ(common::birth_of(-1, &birth), ESRCH);
  // 1073741823 is above the highest pid limit Linux accepts, so no process can have it.
  EXPECT_EQ(common::birth_of(0x3fffffff, &birth), ESRCH);
  EXPECT_EQ(common::birth_of_child(0, &birth), ESRCH);
  EXPECT_EQ(common::birth_of_child(0x3fffffff, &birth), ESRCH);
}

}  // namespace
