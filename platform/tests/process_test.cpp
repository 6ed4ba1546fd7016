// Process inspection: the readers on trees laid out like /proc that show the
// kernel's odd cases, and the exports on live processes.
#include "argument_area.h"
#include "library.h"
#include "proc_tree.h"

#include "../../common/birth.h"
#include "../process.h"
#include "../usage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fundamel_test::ProcTree;
using fundamel_test::StatLine;
using Selection = fundamel::linux_layer::Selection;

// Builds the value from the highest byte down, so the answer's bytes 01 02 00 00 read as 513
// whatever the alignment of the pointer or the byte order of the machine. The caller must have
// four bytes there; nothing is checked here.
std::uint32_t u32_at(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// A table answer, checked for its shape, as entries.
std::vector<FundamelProcessEntry> entries_of(const std::uint8_t* bytes, std::size_t length) {
  EXPECT_GE(length, 4u);
  if (length < 4) return {};
  const std::uint32_t count = u32_at(bytes);
  // An answer is a four-byte count followed by 28 bytes for each entry, so two entries take 4 + 56
  // = 60 bytes and an empty table takes 4.
  EXPECT_EQ(length, 4 + 28 * std::size_t{count});
  std::vector<FundamelProcessEntry> entries(count);
  // A failed EXPECT does not leave the function, so the loop bounds itself by the length as well:
  // with a count of 3 in a 60-byte answer the third entry stays zero instead of being read past
  // the end.
  for (std::uint32_t i = 0; i < count && 4 + 28 * (i + 1) <= length; ++i) {
    // Fills the entry through a pointer to its first field. This relies on FundamelProcessEntry
    // being seven 32-bit words in the same order as in the answer; a field added, widened or moved
    // must change this loop and the 28 above.
    std::uint32_t* words = &entries[i].pid;
    for (int k = 0; k < 7; ++k) words[k] = u32_at(bytes + 4 + 28 * i + 4 * k);
  }
  return entries;
}

// The table that the library's own code reads of a tree.
std::vector<FundamelProcessEntry> tree_table(const ProcTree& tree, Selection selection = Selection::All,
                                             std::vector<std::int32_t> pids = {}, const char* terminal = nullptr) {
  fundamel::process::Answer answer;
  std::int32_t count = -1;
  const fundamel::Status status =
      fundamel::process::table(selection, pids.data(), pids.size(), terminal, &answer, &count, {tree.root()});
  // A Status holds something only on failure, hence the inverted check and the message read
  // through it.
  EXPECT_FALSE(status) << status->message;
  if (status) return {};
  std::vector<FundamelProcessEntry> entries = entries_of(answer.bytes, answer.length);
  EXPECT_EQ(count, static_cast<std::int32_t>(entries.size()));
  // The entries are copies by now, so the answer can go back to the library before they are
  // returned.
  fundamel::process::release(answer.bytes);
  return entries;
}

// The counterpart of tree_table for tables that should fail. An unexpected success comes back as a
// word of its own, which then shows up in the comparison, and its answer is released here because
// the caller has no way to reach it.
std::string tree_table_failure(const ProcTree& tree, Selection selection = Selection::All,
                               std::vector<std::int32_t> pids = {}, const char* terminal = nullptr) {
  fundamel::process::Answer answer;
  std::int32_t count = -1;
  const fundamel::Status status =
      fundamel::process::table(selection, pids.data(), pids.size(), terminal, &answer, &count, {tree.root()});
  if (!status) {
    fundamel::process::release(answer.bytes);
    return "success";
  }
  return status->message;
}

// Start and CPU times in a stat line count ticks of this rate. Expected values are derived from it
// rather than written out, so the tests hold on a kernel with another rate.
const long HZ = ::sysconf(_SC_CLK_TCK);

struct NameCase {
  const char* name;
  std::string command;
};

// The kernel puts the name between parentheses without escaping it, so only the last closing one
// ends it. For "x) 7 8 9" the line reads "42 (x) 7 8 9) S 7 40 ...", and a reader that stopped at
// the first would take 7 for the state and shift every field behind it.
TEST(TableTree, NamesWithParenthesesAndBlanksKeepTheFieldsBehindThem) {
  const NameCase cases[] = {
      {"plain", "sleep"},          {"blanks", "a b  c"},       {"closing parenthesis", "x) 7 8 9"},
      {"only parentheses", "))("}, {"opening parenthesis", "("}, {"empty", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    // The group differs from the pid because StatLine writes the pid for a group of 0, which could
    // hide a reader that mixes the two up.
    tree.stat({.pid = 42, .name = c.command, .parent = 7, .group = 40, .start = 12345});
    const auto entries = tree_table(tree);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].pid, 42u);
    EXPECT_EQ(entries[0].parent, 7u);
    EXPECT_EQ(entries[0].group, 40u);
    EXPECT_EQ(entries[0].birth_seconds_low, static_cast<std::uint32_t>(12345 / HZ));
    EXPECT_EQ(entries[0].birth_seconds_high, 0u);
    // The ticks left over from whole seconds become microseconds: at 100 ticks a second, 12345 is
    // 123 seconds and 45 ticks, so 450000.
    EXPECT_EQ(entries[0].birth_micros, static_cast<std::uint32_t>((12345 % HZ) * (1000000 / HZ)));
    EXPECT_EQ(entries[0].zombie, 0u);
  }
}

TEST(TableTree, ZombiesBirthsAboveThirtyTwoBitsAndWhatIsNoProcess) {
  ProcTree tree;
  tree.stat({.pid = 3, .state = 'Z', .threads = 0});
  // A process whose main thread ended reads 'Z' while its other threads run.
  tree.stat({.pid = 4, .state = 'Z', .threads = 3});
  // Needs both halves of the birth: 2^32 + 5 seconds must come back as high 1 and low 5. The one
  // extra tick below has to survive as microseconds, 10000 at 100 ticks a second.
  const unsigned long long seconds = (1ull << 32) + 5;
  tree.stat({.pid = 5, .start = seconds * static_cast<unsigned long long>(HZ) + 1});
  tree.file("uptime", "1.00 1.00\n");
  // Leads to the folder of pid 5, so a listing that followed names other than numbers would report
  // that process twice.
  tree.link("self", "5");
  tree.file("6/status", "Name:\tgone\n");  // ended between listing and reading
  // Pid 0 must be passed over before its record is parsed: this line is too short to be valid and
  // would otherwise fail the whole table.
  tree.file("0/stat", "0 (none) S 0 0 0 0\n");
  auto entries = tree_table(tree);
  ASSERT_EQ(entries.size(), 3u);
  // A folder is listed in no particular order, so the entries are sorted before they are checked
  // by index.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(entries[0].zombie, 1u);
  EXPECT_EQ(entries[1].zombie, 0u);
  EXPECT_EQ(entries[2].birth_seconds_low, 5u);
  EXPECT_EQ(entries[2].birth_seconds_high, 1u);
  EXPECT_EQ(entries[2].birth_micros, static_cast<std::uint32_t>(1000000 / HZ));
}

struct MalformedCase {
  const char* name;
  std::string stat;
};

// A record that vanished is skipped, but one that is present and unreadable fails the whole table
// rather than leaving a process out silently. Error 74 is EBADMSG on Linux.
TEST(TableTree, AMalformedRecordEndsTheTableWithItsPid) {
  // Each record breaks one thing. The one cut at 40 characters ends inside the numbers, after
  // field 14, so the start time in field 22 is missing; the third is well formed but names pid 10
  // in the folder of pid 9.
  const MalformedCase cases[] = {
      {"no name", "9 S 1 9 9 0\n"},
      {"cut short", StatLine{.pid = 9}.text().substr(0, 40)},
      {"another pid", StatLine{.pid = 10}.text()},
      {"letters for a parent", "9 (x) S one 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100\n"},
      {"a long state", "9 (x) SS 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100\n"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    tree.file("9/stat", c.stat);
    EXPECT_EQ(tree_table_failure(tree), "reading pid 9: Bad message (os error 74)");
  }
}

TEST(TableTree, AFolderThatCannotBeListedFailsTheTableAndTheUsage) {
  ProcTree tree;
  const std::string missing = tree.path("none");
  fundamel::process::Answer answer;
  std::int32_t count = -1;
  const fundamel::Status status =
      fundamel::process::table(Selection::All, nullptr, 0, nullptr, &answer, &count, {missing.c_str()});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message, "reading the process table: No such file or directory (os error 2)");
  // The same missing folder is reported in two ways: the table gives a Status with the system's
  // own error in its text, while the usage readers return a plain negative EIO.
  EXPECT_EQ(fundamel::usage::all(nullptr, 0, {missing.c_str()}), -EIO);
  EXPECT_EQ(fundamel::usage::gpu(nullptr, 0, {missing.c_str()}), -EIO);
}

TEST(TableTree, ListedPidsInTheirOrderWithoutThoseThatAreNoProcess) {
  ProcTree tree;
  // Listed pids need a status file as well as a stat line, because its Tgid line is what tells a
  // process from a thread. The full table above gets by with stat lines alone.
  tree.process({.pid = 20});
  tree.process({.pid = 21});
  // 22 is a thread of 21: /proc answers for it, but it is no process.
  tree.stat({.pid = 22, .parent = 1, .group = 21});
  tree.file("22/status", "Name:\tworker\nTgid:\t21\nPid:\t22\n");
  // Asked for 21, 23, 22 and 20, the table keeps the order of the request, not that of the pids.
  // 23 has no folder and 22 has a Tgid of 21, so both drop out without an error.
  const auto entries = tree_table(tree, Selection::Listed, {21, 23, 22, 20});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pid, 21u);
  EXPECT_EQ(entries[1].pid, 20u);
  EXPECT_TRUE(tree_table(tree, Selection::Listed, {}).empty());

  // Being listed does not excuse a broken record: 24 passes as a process by its status file, so
  // its short stat line fails the table although 20 was readable.
  tree.file("24/status", "Name:\tx\nTgid:\t24\n");
  tree.file("24/stat", "24 (x) S\n");
  EXPECT_EQ(tree_table_failure(tree, Selection::Listed, {20, 24}), "reading pid 24: Bad message (os error 74)");
}

TEST(TableTree, ATerminalSelectsTheProcessesOfItsDevice) {
  // /dev/null is a character device, 1:3, which field 7 writes as 259.
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  // The constants below rest on these numbers: 1 * 256 + 3 = 259.
  ASSERT_EQ(major(null_device.st_rdev), 1u);
  ASSERT_EQ(minor(null_device.st_rdev), 3u);
  ProcTree tree;
  tree.stat({.pid = 30, .tty = 259});
  tree.stat({.pid = 31, .tty = 0});
  // The low eight bits of the minor sit in bits 0 to 7, the major in bits 8 to 19 and the rest of
  // the minor from bit 20 up. This value is therefore major 1, minor 256 + 3, and a reader that
  // dropped the high bits would take it for /dev/null.
  tree.stat({.pid = 32, .tty = 259 + (1u << 20)});  // minor 259: the high bits of the minor
  tree.stat({.pid = 33, .tty = 259});
  const auto entries = tree_table(tree, Selection::Terminal, {}, "/dev/null");
  std::vector<std::uint32_t> pids;
  for (const auto& entry : entries) pids.push_back(entry.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{30, 33}));
}

// ---- Facts ---------------------------------------------------------------

struct Field {
  // 0 when the values were read, otherwise an errno value. It starts at -1 so that a field the
  // reader did not reach cannot pass for a success.
  std::int64_t status = -1;
  std::vector<std::string> values;  // the arguments, or the one path
  // Compares status and values together, so an expected failure such as {EINVAL, {}} also demands
  // that no value came with it.
  friend bool operator==(const Field&, const Field&) = default;
  friend void PrintTo(const Field& field, std::ostream* out) {
    *out << "status " << field.status << ", " << field.values.size() << " values";
    // Cut to 40 characters because one case has an argument about as long as the system's maximum,
    // which would flood a failure message.
    for (const std::string& value : field.values) *out << " [" << value.substr(0, 40) << "]";
  }
};

// One pid's record. With a status other than 0 the record ends there, and the fields after it keep
// the defaults given here.
struct Facts {
  std::int64_t pid = 0, status = -1;
  std::int64_t parent = 0, group = 0, seconds = 0, micros = 0, zombie = 0;
  Field arguments, executable, folder;
};

// A facts answer, checked for its shape to the last byte.
class FactsReader {
 public:
  // Keeps the pointer without copying, so the answer may be released only after all() has
  // returned; the strings it hands back are copies.
  FactsReader(const std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}

  std::vector<Facts> all() {
    std::vector<Facts> facts(static_cast<std::size_t>(word()));
    for (Facts& one : facts) {
      one.pid = word();
      one.status = word();
      // A failed pid takes two words, 16 bytes, and the next word already belongs to the following
      // pid. Reading on here would shift every later record.
      if (one.status != 0) continue;
      one.parent = word();
      one.group = word();
      one.seconds = word();
      one.micros = word();
      one.zombie = word();
      one.arguments.status = word();
      // The count of arguments is present only after a status of 0. The loop also stops at the
      // first short read, so a wrong count cannot keep it running past the end of the answer.
      if (one.arguments.status == 0)
        for (std::int64_t n = word(); n > 0 && ok_; --n) one.arguments.values.push_back(text());
      // The two paths have the same form, a status and then a text if it is 0, and come in this
      // order.
      for (Field* path : {&one.executable, &one.folder}) {
        path->status = word();
        if (path->status == 0) path->values.push_back(text());
      }
    }
    EXPECT_TRUE(ok_) << "the answer ends early";
    // Catches the opposite of a short answer: a field written twice or a record too long leaves
    // bytes here even though each read succeeded.
    EXPECT_EQ(at_, length_) << "bytes left after the last pid";
    return facts;
  }

 private:
  std::int64_t word() {
    // Once a read does not fit, ok_ stays false and later reads return 0 without moving, so the
    // first error is not covered up by words read from the wrong place.
    if (!ok_ || at_ + 8 > length_) return ok_ = false, 0;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes_[at_ + static_cast<std::size_t>(i)];
    at_ += 8;
    return static_cast<std::int64_t>(value);
  }
  std::string text() {
    const std::int64_t size = word();
    // Compares with the bytes that remain instead of adding the size to the position, because a
    // huge size could wrap the sum. The subtraction cannot wrap, as at_ does not pass length_. A
    // text is its eight-byte size and then its bytes without padding, so "sleep" takes 13.
    if (!ok_ || size < 0 || static_cast<std::size_t>(size) > length_ - at_) return ok_ = false, "";
    std::string value(reinterpret_cast<const char*>(bytes_ + at_), static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return value;
  }

  const std::uint8_t* bytes_;
  std::size_t length_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::vector<Facts> tree_facts(const ProcTree& tree, std::vector<std::int32_t> pids) {
  // There is no overall status to check: failures come back pid by pid inside the answer.
  const fundamel::process::Answer answer = fundamel::process::facts(pids.data(), pids.size(), {tree.root()});
  std::vector<Facts> facts = FactsReader(answer.bytes, answer.length).all();
  fundamel::process::release(answer.bytes);
  return facts;
}

// Takes the size explicitly because these texts hold NUL bytes; a string made from the pointer
// alone would end at the first one.
std::string nul(const char* text, std::size_t size) { return std::string(text, size); }

struct ArgumentsCase {
  const char* name;
  std::string cmdline;
  Field expected;
};

// Arguments are separated by NUL, and two in a row mean an empty argument between them, which
// counts. The last one may lack its NUL, as when a process has rewritten its title.
TEST(FactsTree, ArgumentsAsTheKernelWritesThem) {
  const auto maximum = static_cast<std::size_t>(::sysconf(_SC_ARG_MAX));
  // Longer than the maximum by itself, so the last case must be cut: "x" and its NUL use 2 bytes,
  // leaving maximum - 2 letters for the second argument. The cut argument is still reported as a
  // success.
  const std::string long_argument(maximum + 4096, 'a');
  const ArgumentsCase cases[] = {
      {"two", nul("sleep\0" "60\0", 9), {0, {"sleep", "60"}}},
      {"empty ones count", nul("a\0\0b\0", 5), {0, {"a", "", "b"}}},
      {"one empty", nul("\0", 1), {0, {""}}},
      {"no final NUL", nul("title\0rewritten", 15), {0, {"title", "rewritten"}}},
      {"none: a kernel thread or a zombie", "", {EINVAL, {}}},
      {"cut at the maximum", nul("x\0", 2) + long_argument + '\0', {0, {"x", long_argument.substr(0, maximum - 2)}}},
  };
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    tree.process({.pid = 70, .parent = 3, .group = 69, .start = 250});
    tree.file("70/cmdline", c.cmdline);
    // The link's text is the answer. The target does not exist, so a reader that resolved the
    // path, or stripped the ending the kernel adds for a removed file, would fail here.
    tree.link("70/exe", "/usr/bin/sleep (deleted)");
    tree.link("70/cwd", "/srv/a folder");
    const auto facts = tree_facts(tree, {70});
    ASSERT_EQ(facts.size(), 1u);
    ASSERT_EQ(facts[0].status, 0);
    EXPECT_EQ(facts[0].pid, 70);
    EXPECT_EQ(facts[0].parent, 3);
    EXPECT_EQ(facts[0].group, 69);
    EXPECT_EQ(facts[0].seconds, 250 / HZ);
    EXPECT_EQ(facts[0].arguments, c.expected);
    EXPECT_EQ(facts[0].executable, (Field{0, {"/usr/bin/sleep (deleted)"}}));
    EXPECT_EQ(facts[0].folder, (Field{0, {"/srv/a folder"}}));
  }
}

TEST(FactsTree, EachPidItsOwnStatusAndEachFieldItsOwn) {
  ProcTree tree;
  tree.process({.pid = 80, .state = 'Z', .threads = 0});
  tree.file("80/cmdline", "");
  tree.process({.pid = 81});
  tree.file("81/cmdline", nul("x\0", 2));
  tree.link("81/cwd", "/");
  tree.file("82/status", "Name:\tx\nTgid:\t82\n");
  tree.file("82/stat", "82 (x) S 1\n");
  tree.stat({.pid = 83, .group = 81});  // another thread of 81
  tree.file("83/status", "Name:\tx\nTgid:\t81\n");
  // Mixes failures between successes on purpose: five pids must give five records in the order
  // asked, with 81 and 83 read correctly after the failures of 84 and 82.
  const auto facts = tree_facts(tree, {80, 84, 81, 82, 83});
  ASSERT_EQ(facts.size(), 5u);
  EXPECT_EQ(facts[0].status, 0);
  EXPECT_EQ(facts[0].zombie, 1);
  EXPECT_EQ(facts[0].arguments.status, EINVAL);
  // A link that is missing is an error of that field alone; the pid keeps its status of 0 and its
  // other facts.
  EXPECT_EQ(facts[0].executable.status, ENOENT);
  EXPECT_EQ(facts[0].folder.status, ENOENT);
  EXPECT_EQ(facts[1].pid, 84);
  EXPECT_EQ(facts[1].status, ESRCH);
  EXPECT_EQ(facts[2].status, 0);
  EXPECT_EQ(facts[2].arguments, (Field{0, {"x"}}));
  EXPECT_EQ(facts[2].executable.status, ENOENT);
  EXPECT_EQ(facts[2].folder, (Field{0, {"/"}}));
  EXPECT_EQ(facts[3].status, EBADMSG);
  EXPECT_EQ(facts[4].status, ESRCH);
  EXPECT_TRUE(tree_facts(tree, {}).empty());
}

struct BetweenCase {
  const char* name;
  std::function<void(const ProcTree&)> change;  // while the arguments are read
};

// The facts of one pid come from several files, so the process may change between them. The start
// time tells: 100 before the arguments are read and 900, or no record, after. Without the second
// look the answer would join one process's identity to another's arguments.
TEST(FactsTree, APidReusedOrEndedBetweenTheTwoReadsIsWithheld) {
  const BetweenCase cases[] = {
      {"reused", [](const ProcTree& tree) {
         // The new process's record takes the old one's place whole.
         tree.file("90/stat.new", StatLine{.pid = 90, .start = 900}.text());
         // A rename swaps the file in one step, so the reader finds the old record or the new one
         // and not a half-written file, which would give EBADMSG instead.
         ASSERT_EQ(::rename(tree.path("90/stat.new").c_str(), tree.path("90/stat").c_str()), 0);
       }},
      {"ended", [](const ProcTree& tree) { ASSERT_EQ(::unlink(tree.path("90/stat").c_str()), 0); }},
  };
  for (const BetweenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    tree.process({.pid = 90, .start = 100});
    tree.process({.pid = 91});
    tree.file("91/cmdline", nul("y\0", 2));
    // The arguments come through a pipe, so the change lands while they are read.
    ASSERT_EQ(::mkfifo(tree.path("90/cmdline").c_str(), 0600), 0);
    std::thread writer([&] {
      // Opening a FIFO for writing blocks until someone opens it for reading, so the change below
      // starts only after the library has begun on the arguments. The library reaches their end
      // only after the close, when the change is complete.
      const int fd = ::open(tree.path("90/cmdline").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      c.change(tree);
      // Six bytes: the literal's own final NUL goes along and ends the argument.
      EXPECT_EQ(::write(fd, "sleep", 6), 6);
      ::close(fd);
    });
    const auto facts = tree_facts(tree, {90, 91});
    writer.join();
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].pid, 90);
    // The arguments themselves arrived whole, yet the pid is reported as gone, and 91 behind it is
    // untouched.
    EXPECT_EQ(facts[0].status, ESRCH);
    EXPECT_EQ(facts[1].status, 0);
    EXPECT_EQ(facts[1].arguments, (Field{0, {"y"}}));
  }
}

TEST(DescriptorsTree, TheEntriesOfTheDescriptorFolder) {
  ProcTree tree;
  tree.process({.pid = 95});
  // The gaps matter: the answer is the number of entries, 5, and not the highest descriptor or one
  // more than it.
  for (const char* fd : {"0", "1", "2", "7", "255"}) tree.link(std::string("95/fd/") + fd, "/dev/null");
  std::int32_t count = -1;
  EXPECT_FALSE(fundamel::process::descriptors(95, &count, {tree.root()}));
  EXPECT_EQ(count, 5);
  tree.process({.pid = 96});
  // The process exists here but its descriptor folder does not; that too is told as "No such
  // process".
  const fundamel::Status none = fundamel::process::descriptors(96, &count, {tree.root()});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "reading descriptors of 96: No such process (os error 3)");
}

TEST(DescriptorsTree, AProcessReapedOnceItsFolderIsOpen) {
  // The tree's folder leads to a real descriptor folder that is held open
  // while its process is reaped, as when the reap lands inside the count.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  // Opened while the child lives; the descriptor keeps the folder reachable after the process is
  // gone, which its path under /proc would not.
  const int held = ::open(("/proc/" + std::to_string(child) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child is killed and reaped, so that a failed assertion does not leave
  // it pausing for ever.
  ASSERT_GE(held, 0);
  ProcTree tree;
  tree.process({.pid = 97});
  tree.link("97/fd", "/proc/self/fd/" + std::to_string(held));
  std::int32_t count = -1;
  const fundamel::Status gone = fundamel::process::descriptors(97, &count, {tree.root()});
  ::close(held);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->message, "reading descriptors of 97: No such process (os error 3)");
  // The count keeps its starting value on failure; a partial or zero count would look like a real
  // answer.
  EXPECT_EQ(count, -1);
}

// ---- The exports, on live processes --------------------------------------

pid_t reaped_pid() {
  // Once waited for, the pid names nothing until the kernel hands it out again, which normally
  // takes a full round of the pid range. The child leaves with _exit so that it does not flush or
  // clean up what it shares with the test program.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct Table {
  std::int32_t result = 0;
  std::vector<FundamelProcessEntry> entries;
  std::size_t length = 0;
};

Table live_table(std::uint32_t kind, std::vector<std::int32_t> pids = {}, const char* terminal = nullptr) {
  Table table;
  std::uint8_t* answer = nullptr;
  table.result = FUNDAMEL(fundamel_process_table)(kind, pids.data(), static_cast<std::int32_t>(pids.size()), terminal,
                                                  &answer, &table.length);
  // A negative result hands out no answer, so there is nothing to decode or release.
  if (table.result < 0) return table;
  table.entries = entries_of(answer, table.length);
  EXPECT_EQ(FUNDAMEL(fundamel_processes_release)(answer, table.length), 0);
  return table;
}

// The pointer leads into the caller's vector and is valid only as long as that vector is neither
// changed nor destroyed.
const FundamelProcessEntry* find(const std::vector<FundamelProcessEntry>& entries, pid_t pid) {
  for (const auto& entry : entries)
    if (entry.pid == static_cast<std::uint32_t>(pid)) return &entry;
  return nullptr;
}

TEST(Table, ThisProcessIsInEveryTableWithItsIdentity) {
  // The expected birth comes from the shared birth code, not from the table, so the two readers
  // are held to the same value.
  common::Birth birth;
  ASSERT_EQ(common::birth_of(::getpid(), &birth), 0);
  const Table all = live_table(FUNDAMEL_PROCESSES_ALL);
  ASSERT_GT(all.result, 0) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(all.result, static_cast<std::int32_t>(all.entries.size()));
  EXPECT_EQ(find(all.entries, 0), nullptr) << "pid 0 is no process";
  const FundamelProcessEntry* self = find(all.entries, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(self->group, static_cast<std::uint32_t>(::getpgrp()));
  EXPECT_EQ(self->birth_seconds_low, static_cast<std::uint32_t>(birth.seconds));
  EXPECT_EQ(self->birth_seconds_high, static_cast<std::uint32_t>(birth.seconds >> 32));
  EXPECT_EQ(self->birth_micros, birth.micros);
  EXPECT_EQ(self->zombie, 0u);
  EXPECT_NE(find(all.entries, 1), nullptr);
}

TEST(Table, AListLeavesOutAPidThatNamesNoProcess) {
  const pid_t gone = reaped_pid();
  const Table listed = live_table(FUNDAMEL_PROCESSES_LISTED, {gone, ::getpid()});
  ASSERT_EQ(listed.result, 1) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(listed.entries[0].pid, static_cast<std::uint32_t>(::getpid()));

  const Table empty = live_table(FUNDAMEL_PROCESSES_LISTED, {});
  EXPECT_EQ(empty.result, 0);
  // An empty table is still an answer: four bytes holding a count of 0, to be released like any
  // other.
  EXPECT_EQ(empty.length, 4u);
}

TEST(Table, AZombieChildIsMarked) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // The child ends in its own time, so the table is polled. Reading it does not reap the child,
  // which stays a zombie until the waitpid below.
  ASSERT_TRUE(fundamel_test::eventually([&] {
    const Table listed = live_table(FUNDAMEL_PROCESSES_LISTED, {child});
    return listed.result == 1 && listed.entries[0].zombie == 1;
  }));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(live_table(FUNDAMEL_PROCESSES_LISTED, {child}).result, 0);
}

TEST(Table, TheProcessesOfAChildsTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const std::string path = ::ttyname(slave);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setsid();
    // Only a session leader without a terminal can take one, so setsid has to come first. It also
    // makes the child the leader of a new group, which is why its group equals its pid below.
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
    if (::write(slave, "R", 1) != 1) ::_exit(121);
    for (;;) ::pause();
  }
  ::close(slave);
  // The byte is written after the terminal was taken, so its arrival on the master side shows that
  // the table can be read.
  pollfd ready{master, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1);
  const Table terminal = live_table(FUNDAMEL_PROCESSES_TERMINAL, {}, path.c_str());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(master);
  // One entry: this program holds the terminal open too, but that does not make it its controlling
  // terminal. The checks wait until the child is reaped.
  ASSERT_EQ(terminal.result, 1) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(terminal.entries[0].pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(terminal.entries[0].group, static_cast<std::uint32_t>(child));
}

TEST(Table, ATerminalPathThatIsNoTerminalDevice) {
  char file[] = "/tmp/fundamel-not-a-terminal-XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::uint8_t* answer = reinterpret_cast<std::uint8_t*>(&answer);
  // A marker that no table could produce, since lengths are 4 plus a multiple of 28; it must still
  // be there after all three failures.
  std::size_t length = 7;
  // A path that exists but is no terminal gives -5, while one that cannot be read gives -1 with
  // the system's error in the text.
  EXPECT_EQ(FUNDAMEL(fundamel_process_table)(FUNDAMEL_PROCESSES_TERMINAL, nullptr, 0, file, &answer, &length), -5);
  EXPECT_EQ(FUNDAMEL(fundamel_error)(), std::string(file) + " is not a terminal device");
  ::unlink(file);
  EXPECT_EQ(FUNDAMEL(fundamel_process_table)(FUNDAMEL_PROCESSES_TERMINAL, nullptr, 0, file, &answer, &length), -1);
  EXPECT_EQ(FUNDAMEL(fundamel_error)(),
            "reading terminal " + std::string(file) + ": No such file or directory (os error 2)");
  // The byte ff cannot occur in UTF-8. The path is looked up as given, but the error text must
  // stay valid UTF-8, so the byte appears there as the replacement character ef bf bd.
  EXPECT_EQ(FUNDAMEL(fundamel_process_table)(FUNDAMEL_PROCESSES_TERMINAL, nullptr, 0, "/tmp/\xff-none", &answer,
                                             &length),
            -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "reading terminal /tmp/\xef\xbf\xbd-none: No such file or directory (os error 2)");
  EXPECT_EQ(length, 7u) << "nothing handed out on failure";
}

std::vector<Facts> live_facts(std::vector<std::int32_t> pids) {
  std::uint8_t* answer = nullptr;
  std::size_t length = 0;
  const std::int32_t result =
      FUNDAMEL(fundamel_process_facts)(pids.data(), static_cast<std::int32_t>(pids.size()), &answer, &length);
  // The result counts the pids asked about, including those whose own status is a failure.
  EXPECT_EQ(result, static_cast<std::int32_t>(pids.size())) << FUNDAMEL(fundamel_error)();
  if (result < 0) return {};
  std::vector<Facts> facts = FactsReader(answer, length).all();
  EXPECT_EQ(FUNDAMEL(fundamel_processes_release)(answer, length), 0);
  return facts;
}

// A child running `sleep` in a folder of its own, once it has executed it;
// killed and reaped at the end.
struct Sleeper {
  explicit Sleeper(const std::string& folder) {
    int executed[2];
    // Leaves pid at -1, which the tests check before they use the sleeper.
    if (::pipe2(executed, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(120);
      ::execl("/bin/sleep", "sleep", "600", "0", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    // The pipe's end in the child closes with the exec.
    ::close(executed[1]);
    char byte = 0;
    // Nothing is ever written: the read returns 0 once the child's end is closed. Only an
    // interrupted read is repeated.
    while (::read(executed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(executed[0]);
  }
  ~Sleeper() {
    // Needed because kill takes -1 to mean every process the caller may signal, and 0 its own
    // group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

TEST(Facts, OfASleepStartedInAKnownFolder) {
  // The blanks in the name check that the folder comes back unescaped and undivided.
  char made[] = "/tmp/fundamel facts XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string folder = made;
  const Sleeper sleeper(folder);
  ASSERT_GT(sleeper.pid, 0);
  const std::vector<Facts> facts = live_facts({sleeper.pid});
  ASSERT_EQ(facts.size(), 1u);
  ASSERT_EQ(facts[0].status, 0);
  common::Birth birth;
  ASSERT_EQ(common::birth_of(sleeper.pid, &birth), 0);
  EXPECT_EQ(facts[0].pid, sleeper.pid);
  EXPECT_EQ(facts[0].parent, ::getpid());
  EXPECT_EQ(facts[0].group, ::getpgrp());
  EXPECT_EQ(facts[0].seconds, static_cast<std::int64_t>(birth.seconds));
  EXPECT_EQ(facts[0].micros, static_cast<std::int64_t>(birth.micros));
  EXPECT_EQ(facts[0].zombie, 0);
  EXPECT_EQ(facts[0].arguments, (Field{0, {"sleep", "600", "0"}}));
  // The kernel names the file that really runs, so symbolic links such as /bin leading to /usr/bin
  // are resolved first.
  EXPECT_EQ(facts[0].executable, (Field{0, {std::filesystem::canonical("/bin/sleep").string()}}));
  EXPECT_EQ(facts[0].folder, (Field{0, {folder}}));
  ::rmdir(made);
}

TEST(Facts, AReapedPidAndAZombie) {
  const pid_t gone = reaped_pid();
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  // Left unreaped: once it can be waited for it has no memory left to read.
  siginfo_t ended{};
  // WNOWAIT waits for the end without reaping, so the child is surely a zombie when its facts are
  // read; the waitpid after them removes it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);
  const std::vector<Facts> facts = live_facts({gone, zombie, ::getpid()});
  ::waitpid(zombie, nullptr, 0);
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].pid, gone);
  EXPECT_EQ(facts[0].status, ESRCH);
  EXPECT_EQ(facts[1].status, 0);
  EXPECT_EQ(facts[1].zombie, 1);
  EXPECT_EQ(facts[1].arguments.status, EINVAL) << "a zombie has no arguments";
  EXPECT_EQ(facts[2].status, 0);
  EXPECT_EQ(facts[2].executable.status, 0);
}

TEST(Facts, AnArgumentAreaOfAnyMemoryIsCutAtTheMaximum) {
  const auto maximum = static_cast<std::size_t>(::sysconf(_SC_ARG_MAX));
  // 64 MiB of argument area, far beyond what the answer may carry for one process.
  const fundamel_test::WideArguments wide(64 << 20);
  ASSERT_GT(wide.pid, 0);
  if (wide.error != 0) GTEST_SKIP() << "no argument area can be moved here: " << std::strerror(wide.error);
  const Sleeper sleeper("/");
  ASSERT_GT(sleeper.pid, 0);
  const std::int32_t pids[] = {wide.pid, sleeper.pid};
  std::uint8_t* answer = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(FUNDAMEL(fundamel_process_facts)(pids, 2, &answer, &length), 2) << FUNDAMEL(fundamel_error)();
  // Eight bytes for each empty argument, and little else.
  const bool bounded = length <= 8 * maximum + 4096;
  const std::vector<Facts> facts = bounded ? FactsReader(answer, length).all() : std::vector<Facts>{};
  FUNDAMEL(fundamel_processes_release)(answer, length);
  ASSERT_TRUE(bounded) << "an answer of " << length << " bytes";
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].status, 0);
  EXPECT_EQ(facts[0].arguments.status, 0);
  EXPECT_EQ(facts[0].arguments.values.size(), maximum);
  EXPECT_TRUE(std::all_of(facts[0].arguments.values.begin(), facts[0].arguments.values.end(),
                          [](const std::string& argument) { return argument.empty(); }));
  // The cut must end at the first pid: the sleeper behind it still gets its complete facts.
  EXPECT_EQ(facts[1].status, 0);
  EXPECT_EQ(facts[1].arguments, (Field{0, {"sleep", "600", "0"}}));
  EXPECT_EQ(facts[1].folder, (Field{0, {"/"}}));
}

// The stat line is open to other users, so the pid itself succeeds; the two links need permission
// and carry their own EACCES.
void expect_paths_withheld(const Facts& facts) {
  EXPECT_EQ(facts.status, 0);
  EXPECT_EQ(facts.executable.status, EACCES);
  EXPECT_EQ(facts.folder.status, EACCES);
}

TEST(Facts, AnotherUsersProcessKeepsItsPathsToItself) {
  if (::getuid() != 0) {
    // Unprivileged already: the first process, where another user runs it.
    struct stat first {};
    if (::stat("/proc/1", &first) != 0 || first.st_uid == ::getuid()) GTEST_SKIP() << "no other user's process here";
    const auto facts = live_facts({1});
    ASSERT_EQ(facts.size(), 1u);
    expect_paths_withheld(facts[0]);
    return;
  }
  // The child, as nobody, asks of the test process, which root runs.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // Taken before the fork, because getpid in the child would name the child, whose paths it may
  // read.
  const pid_t inspected = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The order is fixed: groups and group id can be changed only while the process is still root,
    // so the user id goes last. Status 77 tells the parent to skip instead of fail.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
    std::uint8_t* answer = nullptr;
    std::size_t length = 0;
    if (FUNDAMEL(fundamel_process_facts)(&inspected, 1, &answer, &length) != 1) ::_exit(1);
    const bool whole = ::write(report[1], answer, length) == static_cast<ssize_t>(length);
    FUNDAMEL(fundamel_processes_release)(answer, length);
    ::_exit(whole ? 0 : 1);
  }
  ::close(report[1]);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[4096];
  // Reads to the end before waiting for the child: an answer larger than the pipe holds would
  // block its write, and waiting first would then hang both. The end arrives only because the
  // parent closed its own writing side.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no second user can be taken on here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto facts = FactsReader(bytes.data(), bytes.size()).all();
  ASSERT_EQ(facts.size(), 1u);
  // The inspected process is this program, so its parent is expected here, not the child's.
  EXPECT_EQ(facts[0].parent, ::getppid());
  expect_paths_withheld(facts[0]);
}

TEST(Identity, OfThisProcessOfAZombieAndOfAPidThatIsGone) {
  common::Birth birth;
  ASSERT_EQ(common::birth_of(::getpid(), &birth), 0);
  FundamelIdentityRecord record{};
  ASSERT_EQ(FUNDAMEL(fundamel_process_identity)(::getpid(), &record), 0);
  EXPECT_EQ(record.parent, static_cast<std::uint64_t>(::getppid()));
  EXPECT_EQ(record.group, static_cast<std::uint64_t>(::getpgrp()));
  EXPECT_EQ(record.birth_seconds, birth.seconds);
  EXPECT_EQ(record.birth_micros, birth.micros);
  EXPECT_EQ(record.zombie, 0u);

  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(fundamel_test::eventually([&] {
    return FUNDAMEL(fundamel_process_identity)(zombie, &record) == 0 && record.zombie == 1;
  }));
  EXPECT_EQ(record.parent, static_cast<std::uint64_t>(::getpid()));
  ::waitpid(zombie, nullptr, 0);

  // Fails on purpose to leave a known error text, so that the check at the end can tell whether
  // the identity call replaced it.
  FUNDAMEL(fundamel_fd_pair)(nullptr);
  FundamelIdentityRecord untouched{7, 7, 7, 7, 7};
  // The errno value is the result itself here, not -1 with a text, and the record keeps its
  // sevens.
  EXPECT_EQ(FUNDAMEL(fundamel_process_identity)(zombie, &untouched), ESRCH);
  EXPECT_EQ(untouched.parent, 7u);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "null descriptor pair slot") << "no text for a status";
}

TEST(Descriptors, OfAChildWithAKnownNumberAndOfThisProcess) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0, 1 and 2 on /dev/null, four more, and nothing else.
    const int null = ::open("/dev/null", O_RDWR);
    // Moves the signalling end clear of the two ranges closed below, which lie on either side of
    // 100.
    if (::dup2(ready[1], 100) != 100) ::_exit(120);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close_range(3, 99, 0);
    ::close_range(101, ~0u, 0);
    // Opens take the lowest free numbers, here 3 to 6, so with 0 to 2 the child holds seven.
    // Closing 100 afterwards both removes the last extra descriptor and tells the parent that the
    // set is complete.
    for (int i = 0; i < 4; ++i) ::open("/dev/null", O_RDONLY);
    ::close(100);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 0) << "the child's copy is closed once it is ready";
  ::close(ready[0]);
  EXPECT_EQ(FUNDAMEL(fundamel_process_descriptors)(child), 7) << FUNDAMEL(fundamel_error)();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(FUNDAMEL(fundamel_process_descriptors)(child), -1);
  EXPECT_EQ(FUNDAMEL(fundamel_error)(),
            "reading descriptors of " + std::to_string(child) + ": No such process (os error 3)");

  std::int32_t own = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++own;
  }
  // The export must likewise leave out the descriptor it opens to do the listing, or it would come
  // out one higher than this.
  --own;  // the listing's own descriptor
  EXPECT_EQ(FUNDAMEL(fundamel_process_descriptors)(::getpid()), own);
}

// ---- Usage -----------------------------------------------------------------

std::uint64_t tick_micros(std::uint64_t ticks) { return ticks * 1000000 / static_cast<std::uint64_t>(HZ); }

std::vector<FundamelProcessUsage> tree_usage(const ProcTree& tree) {
  // Without room for records the call only counts, which gives the size for the second call. The
  // tree does not change in between, so both must return the same total.
  const std::int32_t total = fundamel::usage::all(nullptr, 0, {tree.root()});
  EXPECT_GE(total, 0);
  std::vector<FundamelProcessUsage> records(static_cast<std::size_t>(std::max(total, 0)));
  EXPECT_EQ(fundamel::usage::all(reinterpret_cast<std::uint64_t*>(records.data()), records.size(), {tree.root()}),
            total);
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return records;
}

TEST(UsageTree, CpuTimeAndMemoryOfEachProcess) {
  ProcTree tree;
  // CPU time is user plus system, 150 + 50 = 200 ticks, and the children's is 30 + 20 = 50. The
  // footprint is RssAnon plus VmSwap, 1000 + 24 = 1024 kB; the file-backed 1048 kB count as
  // resident only.
  tree.process({.pid = 100, .user = 150, .system = 50, .children_user = 30, .children_system = 20, .start = 700},
               "VmRSS:\t    2048 kB\nRssAnon:\t    1000 kB\nRssFile:\t    1048 kB\nVmSwap:\t      24 kB\n");
  tree.process({.pid = 101, .user = 1}, "VmRSS:\t      16 kB\nRssAnon:\t       8 kB\n");  // a kernel without swap
  // A kernel thread has no memory lines. Its Kthread line makes that a valid zero, where 104, with
  // a VmRSS that is no number, fails.
  tree.process({.pid = 102, .name = "kworker/0:1-events", .user = 3}, "Kthread:\t1\n");
  tree.stat({.pid = 103, .user = 9});  // gone before its memory was read
  tree.process({.pid = 104, .user = 9}, "VmRSS:\tlots\n");
  const auto records = tree_usage(tree);
  ASSERT_EQ(records.size(), 5u);
  const FundamelProcessUsage& full = records[0];
  EXPECT_EQ(full.pid, 100u);
  EXPECT_EQ(full.status, 0u);
  EXPECT_EQ(full.parent, 1u);
  EXPECT_EQ(full.group, 100u);
  EXPECT_EQ(full.birth_seconds, static_cast<std::uint64_t>(700 / HZ));
  EXPECT_EQ(full.cpu_micros, tick_micros(200));
  EXPECT_EQ(full.child_micros, tick_micros(50));
  EXPECT_EQ(full.resident, 2048u * 1024);
  EXPECT_EQ(full.footprint, 1024u * 1024);
  EXPECT_EQ(full.filled, 1u);
  EXPECT_EQ(full.reserved, 0u);
  EXPECT_EQ(full.responsible, 100u);
  EXPECT_EQ(records[1].footprint, 8u * 1024) << "no VmSwap line is nothing swapped";
  EXPECT_EQ(records[2].status, 0u);
  EXPECT_EQ(records[2].resident, 0u);
  EXPECT_EQ(records[2].cpu_micros, tick_micros(3));
  for (std::size_t i : {3, 4}) {
    SCOPED_TRACE(records[i].pid);
    EXPECT_EQ(records[i].status, i == 3 ? static_cast<std::uint64_t>(ESRCH) : static_cast<std::uint64_t>(EBADMSG));
    // Both stat lines were readable and held 9 ticks, but a record that fails later must not show
    // half its figures.
    EXPECT_EQ(records[i].cpu_micros, 0u);
    EXPECT_EQ(records[i].filled, 0u);
    EXPECT_EQ(records[i].responsible, records[i].pid);
  }
}

struct MachineCase {
  const char* name;
  std::string meminfo;
  std::string pressure;  // empty: no pressure file
  std::int32_t result;
  // Expected figures in the order of the case lists; sizes are in bytes, and the two statuses are
  // errno values belonging to one group of fields each.
  std::uint64_t used, available, memory_status, level, raw, pressure_status;
};

std::string pressure(const char* some, const char* full) {
  return std::string("some avg10=") + some + " avg60=1.00 avg300=0.50 total=123\nfull avg10=" + full +
         " avg60=0.00 avg300=0.00 total=45\n";
}

TEST(MachineTree, ProcessorsMemoryAndEachPressure) {
  const std::string memory = "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     400 kB\n";
  const std::string calm = pressure("0.00", "0.00");
  // The first three cases walk the thresholds: "some" at 10.00 is a warning while "full" is still
  // 9.99, and "full" at 10.00 is critical. Used memory is the total less what is available, 1000 -
  // 400 = 600 kB, and available is capped at the total, so 4000 becomes 1000 with nothing used.
  const MachineCase cases[] = {
      {"normal", memory, calm, 0, 600 * 1024, 400 * 1024, 0, 1, 1, 0},
      {"warning", memory, pressure("10.00", "9.99"), 0, 600 * 1024, 400 * 1024, 0, 2, 2, 0},
      {"critical", memory, pressure("55.10", "10.00"), 0, 600 * 1024, 400 * 1024, 0, 3, 4, 0},
      {"no pressure file", memory, "", 0, 600 * 1024, 400 * 1024, 0, 0, 0, ENOENT},
      {"a pressure file without full", memory, "some avg10=1.00 avg60=0.00 avg300=0.00 total=1\n", 0, 600 * 1024,
       400 * 1024, 0, 0, 0, EBADMSG},
      {"more available than there is", "MemTotal: 1000 kB\nMemAvailable: 4000 kB\n", calm, 0, 0, 1000 * 1024, 0, 1, 1,
       0},
      {"no available memory listed", "MemTotal: 1000 kB\nMemFree: 100 kB\n", calm, 0, 0, 0, EBADMSG, 1, 1, 0},
      {"no total", "MemFree: 100 kB\nMemAvailable: 400 kB\n", calm, EBADMSG, 0, 0, 0, 0, 0, 0},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    // The first line sums the machine: busy is 100 + 20 + 30 = 150 ticks, and the total adds 400
    // idle and 50 waiting to make 600. The 7, 8 and 9 behind them are in neither figure.
    // Processors are counted from the numbered lines.
    tree.file("stat",
              "cpu  100 20 30 400 50 7 8 9 0 0\ncpu0 50 10 15 200 25 3 4 4 0 0\ncpu1 50 10 15 200 25 4 4 5 0 0\n"
              "intr 12345 0 0\nctxt 999\nbtime 1700000000\n");
    tree.file("meminfo", c.meminfo);
    if (!c.pressure.empty()) tree.file("pressure/memory", c.pressure);
    FundamelMachineUsage usage{};
    // A pattern instead of zeros, so that a field the reader leaves unwritten cannot pass for a
    // correct 0.
    std::memset(&usage, 0xee, sizeof usage);
    ASSERT_EQ(fundamel::usage::machine(reinterpret_cast<std::uint64_t*>(&usage), {tree.root()}), c.result);
    // Only a missing total fails the whole call, and then nothing may be written. Missing
    // available memory or pressure is told in its own status, with the other figures still given.
    if (c.result != 0) {
      EXPECT_EQ(usage.one_a, 0xeeeeeeeeeeeeeeeeu) << "nothing written";
      continue;
    }
    EXPECT_EQ(usage.busy_micros, tick_micros(150));
    EXPECT_EQ(usage.total_micros, tick_micros(600));
    EXPECT_EQ(usage.processors, 2u);
    EXPECT_EQ(usage.memory, 1000u * 1024);
    EXPECT_EQ(usage.used, c.used);
    EXPECT_EQ(usage.available, c.available);
    EXPECT_EQ(usage.memory_status, c.memory_status);
    EXPECT_EQ(usage.pressure_level, c.level);
    EXPECT_EQ(usage.pressure_raw, c.raw);
    EXPECT_EQ(usage.pressure_status, c.pressure_status);
    EXPECT_EQ(usage.one_a, 1u);
    EXPECT_EQ(usage.one_b, 1u);
  }
  ProcTree bare;
  FundamelMachineUsage usage{};
  EXPECT_EQ(fundamel::usage::machine(reinterpret_cast<std::uint64_t*>(&usage), {bare.root()}), ENOENT);
}

std::string fdinfo(const char* client, const std::string& engines) {
  return std::string("pos:\t0\nflags:\t02100002\nmnt_id:\t24\nino:\t570\ndrm-driver:\ti915\ndrm-client-id:\t") + client +
         "\ndrm-pdev:\t0000:00:02.0\n" + engines;
}

std::vector<FundamelGpuUsage> tree_gpu(const ProcTree& tree, std::int32_t* result) {
  std::vector<FundamelGpuUsage> records(16);
  *result = fundamel::usage::gpu(reinterpret_cast<std::uint64_t*>(records.data()), records.size(), {tree.root()});
  // The result is the number of clients found, which may exceed the 16 records given, or a
  // negative error; clamping it keeps just the records that were written.
  records.resize(static_cast<std::size_t>(std::clamp(*result, 0, 16)));
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.client < b.client; });
  return records;
}

TEST(GpuTree, EachClientOnceWithTheSumOfItsEngines) {
  ProcTree tree;
  tree.process({.pid = 200, .start = 310});
  tree.process({.pid = 201, .start = 320});
  tree.process({.pid = 202});
  // Only the two engine times count: 1000 + 24 = 1024 ns. The capacity line begins like an engine
  // line, so matching by prefix alone would give 1026.
  const std::string engines =
      "drm-engine-render:\t1000 ns\ndrm-engine-capacity-render:\t2\ndrm-cycles-render:\t5550\n"
      "drm-total-cycles-render:\t99999\ndrm-engine-copy:\t24 ns\ndrm-memory-system:\t8192 KiB\n";
  tree.file("200/fdinfo/3", fdinfo("7", engines));
  tree.file("200/fdinfo/4", fdinfo("7", engines));  // the same client, duplicated
  tree.file("200/fdinfo/5", "pos:\t0\nflags:\t02\nmnt_id:\t15\nino:\t3\n");  // no DRM file
  // A time in another unit than ns spoils this client alone.
  tree.file("200/fdinfo/10", fdinfo("9", "drm-engine-render:\t12 cycles\n"));
  tree.file("201/fdinfo/3", fdinfo("7", engines));  // passed to another process
  // The first value is the largest 64-bit number, so adding 1 would wrap to 0; the client must
  // report EOVERFLOW instead.
  tree.file("201/fdinfo/6", fdinfo("8", "drm-engine-a:\t18446744073709551615 ns\ndrm-engine-b:\t1 ns\n"));
  std::int32_t result = 0;
  const auto records = tree_gpu(tree, &result);
  ASSERT_EQ(result, 3);
  EXPECT_EQ(records[0].client, 7u);
  // Client 7 is open in both processes and counted once. Which of them it is given to depends on
  // the order of the listing, so either is accepted, but the birth must belong to the same one.
  EXPECT_TRUE(records[0].pid == 200 || records[0].pid == 201) << records[0].pid;
  EXPECT_EQ(records[0].birth_seconds, static_cast<std::uint64_t>((records[0].pid == 200 ? 310 : 320) / HZ));
  EXPECT_EQ(records[0].time, 1024u);
  EXPECT_EQ(records[0].status, 0u);
  EXPECT_EQ(records[1].client, 8u);
  EXPECT_EQ(records[1].pid, 201u);
  EXPECT_EQ(records[1].status, static_cast<std::uint64_t>(EOVERFLOW));
  EXPECT_EQ(records[1].time, 0u);
  EXPECT_EQ(records[2].client, 9u);
  EXPECT_EQ(records[2].status, static_cast<std::uint64_t>(EBADMSG));
  EXPECT_EQ(records[2].time, 0u);

  FundamelGpuUsage one{};
  // A smaller capacity limits the records written, not the number returned, so a caller can learn
  // how much room it needs.
  EXPECT_EQ(fundamel::usage::gpu(reinterpret_cast<std::uint64_t*>(&one), 1, {tree.root()}), 3) << "the total";
  EXPECT_EQ(fundamel::usage::gpu(nullptr, 0, {tree.root()}), 3);

  // Without a number the client cannot be told from others, so this fails the whole call, unlike a
  // bad engine line.
  tree.file("202/fdinfo/9", fdinfo("client", ""));
  tree_gpu(tree, &result);
  EXPECT_EQ(result, -EBADMSG) << "a client id that is no number";
}

TEST(GpuTree, NoClientAnywhereIsNotSupported) {
  ProcTree tree;
  tree.process({.pid = 200});
  tree.file("200/fdinfo/0", "pos:\t0\nflags:\t02\n");
  std::int32_t result = 0;
  tree_gpu(tree, &result);
  // No DRM client at all is told apart from an empty but valid result of 0.
  EXPECT_EQ(result, -ENOTSUP);
}

std::vector<FundamelProcessUsage> live_usage() {
  std::vector<FundamelProcessUsage> records;
  for (;;) {
    const std::int32_t total =
        FUNDAMEL(execution_usage_all)(records.data(), static_cast<std::int32_t>(records.size()));
    EXPECT_GE(total, 0);
    if (total < 0) return {};
    if (static_cast<std::size_t>(total) <= records.size()) {
      records.resize(static_cast<std::size_t>(total));
      return records;
    }
    // Processes may start between two calls, so the exact total could be too small again at once;
    // 64 spare records let the loop settle.
    records.resize(static_cast<std::size_t>(total) + 64);
  }
}

const FundamelProcessUsage* usage_of(const std::vector<FundamelProcessUsage>& records, pid_t pid) {
  for (const auto& record : records)
    if (record.pid == static_cast<std::uint64_t>(pid)) return &record;
  return nullptr;
}

std::uint64_t cpu_micros_now() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Measures the time the process spent on the processor, so being preempted on a busy machine does
// not shorten the work. The volatile sink keeps the inner loop from being removed.
void burn(std::uint64_t micros) {
  const std::uint64_t until = cpu_micros_now() + micros;
  volatile std::uint64_t sink = 0;
  while (cpu_micros_now() < until)
    for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
}

TEST(Usage, AChildThatBurnedAKnownCpuTime) {
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A reaped grandchild's time becomes the child's children's time.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      burn(200000);
      ::_exit(0);
    }
    ::waitpid(grandchild, nullptr, 0);
    burn(300000);
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    // Taken after all the work; the child then only writes and pauses, so the figures the library
    // reads later stay close to these.
    const std::uint64_t times[2] = {
        cpu_micros_now(), static_cast<std::uint64_t>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) * 1000000 +
                              static_cast<std::uint64_t>(children.ru_utime.tv_usec + children.ru_stime.tv_usec)};
    if (::write(report[1], times, sizeof times) != sizeof times) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::uint64_t times[2] = {};
  ASSERT_EQ(::read(report[0], times, sizeof times), static_cast<ssize_t>(sizeof times));
  ::close(report[0]);
  // Read while the child is alive, and checked after it is reaped so that a failed assertion
  // leaves no process behind.
  const auto records = live_usage();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const FundamelProcessUsage* record = usage_of(records, child);
  ASSERT_NE(record, nullptr);
  common::Birth birth;
  ASSERT_EQ(common::birth_of(::getpid(), &birth), 0);
  EXPECT_EQ(record->status, 0u);
  EXPECT_EQ(record->filled, 1u);
  EXPECT_EQ(record->parent, static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(record->responsible, record->pid);
  // Each of the kernel's user and system figures is cut to whole ticks.
  const auto near = [](std::uint64_t measured, std::uint64_t known) {
    // The sum of two cut figures can be nearly two ticks low, and the third leaves some room:
    // 30000 microseconds at 100 ticks a second. The slack is added on both sides rather than
    // subtracted, since the values are unsigned.
    const std::uint64_t slack = 3 * tick_micros(1);
    return measured + slack >= known && measured <= known + slack;
  };
  EXPECT_PRED2(near, record->cpu_micros, times[0]);
  EXPECT_PRED2(near, record->child_micros, times[1]);
  EXPECT_GT(record->resident, 0u);
  EXPECT_GT(record->footprint, 0u);

  const FundamelProcessUsage* self = usage_of(records, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->birth_seconds, birth.seconds);
  EXPECT_EQ(self->birth_micros, birth.micros);
  EXPECT_EQ(usage_of(records, 0), nullptr);
}

TEST(Usage, CountingAloneAndASmallerCapacity) {
  const std::int32_t total = FUNDAMEL(execution_usage_all)(nullptr, 0);
  ASSERT_GT(total, 1);
  FundamelProcessUsage two[2];
  std::memset(two, 0xee, sizeof two);
  EXPECT_GT(FUNDAMEL(execution_usage_all)(two, 1), 1);
  // The first record must have been overwritten and the second must keep its pattern, although the
  // returned total is larger than the capacity.
  EXPECT_NE(two[0].pid, 0xeeeeeeeeeeeeeeeeu);
  EXPECT_EQ(two[1].pid, 0xeeeeeeeeeeeeeeeeu) << "only the capacity is written";
}

std::uint64_t meminfo_bytes(const char* key) {
  std::ifstream in("/proc/meminfo");
  for (std::string name, unit; in >> name;) {
    std::uint64_t kilobytes = 0;
    in >> kilobytes;
    // Takes the rest of the line, unit or not, so that the next read starts at a name. A key that
    // is not found gives 0.
    std::getline(in, unit);
    if (name == std::string(key) + ':') return kilobytes * 1024;
  }
  return 0;
}

TEST(Usage, TheMachineAsProcMeminfoAndStatSayIt) {
  const std::uint64_t before = meminfo_bytes("MemAvailable");
  FundamelMachineUsage usage{};
  ASSERT_EQ(FUNDAMEL(execution_usage_machine)(&usage), 0);
  const std::uint64_t after = meminfo_bytes("MemAvailable");
  EXPECT_EQ(usage.memory, meminfo_bytes("MemTotal"));
  EXPECT_EQ(usage.memory_status, 0u);
  EXPECT_EQ(usage.used + usage.available, usage.memory);
  // Other processes move the available memory; a reading between the two
  // around the call, give or take 256 MiB.
  const std::uint64_t slack = 256u << 20;
  EXPECT_GE(usage.available + slack, std::min(before, after));
  EXPECT_LE(usage.available, std::max(before, after) + slack);
  std::ifstream stat("/proc/stat");
  std::uint64_t processors = 0;
  for (std::string line; std::getline(stat, line);)
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && line[3] != ' ') ++processors;
  EXPECT_EQ(usage.processors, processors);
  EXPECT_LT(usage.busy_micros, usage.total_micros);
  EXPECT_EQ(usage.one_a, 1u);
  EXPECT_EQ(usage.one_b, 1u);
  if (::access("/proc/pressure/memory", R_OK) == 0) {
    EXPECT_EQ(usage.pressure_status, 0u);
    EXPECT_GE(usage.pressure_level, 1u);
    EXPECT_LE(usage.pressure_level, 3u);
    // The raw value follows the level for 1 and 2 but is 4 for level 3.
    EXPECT_EQ(usage.pressure_raw, usage.pressure_level == 3 ? 4u : usage.pressure_level);
  } else {
    EXPECT_NE(usage.pressure_status, 0u);
    EXPECT_EQ(usage.pressure_level, 0u);
  }
}

TEST(Usage, GpuClientsOrNoneAtAll) {
  FundamelGpuUsage records[64];
  const std::int32_t result = FUNDAMEL(execution_usage_gpu)(records, 64);
  if (::access("/dev/dri", F_OK) != 0) {
    EXPECT_EQ(result, -ENOTSUP) << "no DRM device on this machine";
  } else {
    // A device may be there with nobody using it, so both outcomes are right in this case.
    EXPECT_TRUE(result >= 0 || result == -ENOTSUP) << result;
  }
}

}  // namespace
