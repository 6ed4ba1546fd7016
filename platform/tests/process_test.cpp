// Process inspection: the readers on trees laid out like /proc that show the
// kernel's odd cases, and the exports on live processes.
#include "library.h"
#include "proc_tree.h"

#include "../../common/birth.h"
#include "../process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fundamel_test::ProcTree;
using fundamel_test::StatLine;
using Selection = fundamel::linux_layer::Selection;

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
  EXPECT_EQ(length, 4 + 28 * std::size_t{count});
  std::vector<FundamelProcessEntry> entries(count);
  for (std::uint32_t i = 0; i < count && 4 + 28 * (i + 1) <= length; ++i) {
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
  EXPECT_FALSE(status) << status->message;
  if (status) return {};
  std::vector<FundamelProcessEntry> entries = entries_of(answer.bytes, answer.length);
  EXPECT_EQ(count, static_cast<std::int32_t>(entries.size()));
  fundamel::process::release(answer.bytes);
  return entries;
}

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

const long HZ = ::sysconf(_SC_CLK_TCK);

struct NameCase {
  const char* name;
  std::string command;
};

TEST(TableTree, NamesWithParenthesesAndBlanksKeepTheFieldsBehindThem) {
  const NameCase cases[] = {
      {"plain", "sleep"},          {"blanks", "a b  c"},       {"closing parenthesis", "x) 7 8 9"},
      {"only parentheses", "))("}, {"opening parenthesis", "("}, {"empty", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcTree tree;
    tree.stat({.pid = 42, .name = c.command, .parent = 7, .group = 40, .start = 12345});
    const auto entries = tree_table(tree);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].pid, 42u);
    EXPECT_EQ(entries[0].parent, 7u);
    EXPECT_EQ(entries[0].group, 40u);
    EXPECT_EQ(entries[0].birth_seconds_low, static_cast<std::uint32_t>(12345 / HZ));
    EXPECT_EQ(entries[0].birth_seconds_high, 0u);
    EXPECT_EQ(entries[0].birth_micros, static_cast<std::uint32_t>((12345 % HZ) * (1000000 / HZ)));
    EXPECT_EQ(entries[0].zombie, 0u);
  }
}

TEST(TableTree, ZombiesBirthsAboveThirtyTwoBitsAndWhatIsNoProcess) {
  ProcTree tree;
  tree.stat({.pid = 3, .state = 'Z', .threads = 0});
  // A process whose main thread ended reads 'Z' while its other threads run.
  tree.stat({.pid = 4, .state = 'Z', .threads = 3});
  const unsigned long long seconds = (1ull << 32) + 5;
  tree.stat({.pid = 5, .start = seconds * static_cast<unsigned long long>(HZ) + 1});
  tree.file("uptime", "1.00 1.00\n");
  tree.link("self", "5");
  tree.file("6/status", "Name:\tgone\n");  // ended between listing and reading
  tree.file("0/stat", "0 (none) S 0 0 0 0\n");
  auto entries = tree_table(tree);
  ASSERT_EQ(entries.size(), 3u);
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

TEST(TableTree, AMalformedRecordEndsTheTableWithItsPid) {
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

TEST(TableTree, ListedPidsInTheirOrderWithoutThoseThatAreNoProcess) {
  ProcTree tree;
  tree.process({.pid = 20});
  tree.process({.pid = 21});
  // 22 is a thread of 21: /proc answers for it, but it is no process.
  tree.stat({.pid = 22, .parent = 1, .group = 21});
  tree.file("22/status", "Name:\tworker\nTgid:\t21\nPid:\t22\n");
  const auto entries = tree_table(tree, Selection::Listed, {21, 23, 22, 20});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].pid, 21u);
  EXPECT_EQ(entries[1].pid, 20u);
  EXPECT_TRUE(tree_table(tree, Selection::Listed, {}).empty());

  tree.file("24/status", "Name:\tx\nTgid:\t24\n");
  tree.file("24/stat", "24 (x) S\n");
  EXPECT_EQ(tree_table_failure(tree, Selection::Listed, {20, 24}), "reading pid 24: Bad message (os error 74)");
}

TEST(TableTree, ATerminalSelectsTheProcessesOfItsDevice) {
  // /dev/null is a character device, 1:3, which field 7 writes as 259.
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  ASSERT_EQ(major(null_device.st_rdev), 1u);
  ASSERT_EQ(minor(null_device.st_rdev), 3u);
  ProcTree tree;
  tree.stat({.pid = 30, .tty = 259});
  tree.stat({.pid = 31, .tty = 0});
  tree.stat({.pid = 32, .tty = 259 + (1u << 20)});  // minor 259: the high bits of the minor
  tree.stat({.pid = 33, .tty = 259});
  const auto entries = tree_table(tree, Selection::Terminal, {}, "/dev/null");
  std::vector<std::uint32_t> pids;
  for (const auto& entry : entries) pids.push_back(entry.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{30, 33}));
}

// ---- The exports, on live processes --------------------------------------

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
  if (table.result < 0) return table;
  table.entries = entries_of(answer, table.length);
  EXPECT_EQ(FUNDAMEL(fundamel_processes_release)(answer, table.length), 0);
  return table;
}

const FundamelProcessEntry* find(const std::vector<FundamelProcessEntry>& entries, pid_t pid) {
  for (const auto& entry : entries)
    if (entry.pid == static_cast<std::uint32_t>(pid)) return &entry;
  return nullptr;
}

TEST(Table, ThisProcessIsInEveryTableWithItsIdentity) {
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
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const Table listed = live_table(FUNDAMEL_PROCESSES_LISTED, {gone, ::getpid()});
  ASSERT_EQ(listed.result, 1) << FUNDAMEL(fundamel_error)();
  EXPECT_EQ(listed.entries[0].pid, static_cast<std::uint32_t>(::getpid()));

  const Table empty = live_table(FUNDAMEL_PROCESSES_LISTED, {});
  EXPECT_EQ(empty.result, 0);
  EXPECT_EQ(empty.length, 4u);
}

TEST(Table, AZombieChildIsMarked) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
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
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(120);
    if (::write(slave, "R", 1) != 1) ::_exit(121);
    for (;;) ::pause();
  }
  ::close(slave);
  pollfd ready{master, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1);
  const Table terminal = live_table(FUNDAMEL_PROCESSES_TERMINAL, {}, path.c_str());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(master);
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
  std::size_t length = 7;
  EXPECT_EQ(FUNDAMEL(fundamel_process_table)(FUNDAMEL_PROCESSES_TERMINAL, nullptr, 0, file, &answer, &length), -5);
  EXPECT_EQ(FUNDAMEL(fundamel_error)(), std::string(file) + " is not a terminal device");
  ::unlink(file);
  EXPECT_EQ(FUNDAMEL(fundamel_process_table)(FUNDAMEL_PROCESSES_TERMINAL, nullptr, 0, file, &answer, &length), -1);
  EXPECT_EQ(FUNDAMEL(fundamel_error)(),
            "reading terminal " + std::string(file) + ": No such file or directory (os error 2)");
  EXPECT_EQ(FUNDAMEL(fundamel_process_table)(FUNDAMEL_PROCESSES_TERMINAL, nullptr, 0, "/tmp/\xff-none", &answer,
                                             &length),
            -1);
  EXPECT_STREQ(FUNDAMEL(fundamel_error)(), "reading terminal /tmp/\xef\xbf\xbd-none: No such file or directory (os error 2)");
  EXPECT_EQ(length, 7u) << "nothing handed out on failure";
}

}  // namespace
