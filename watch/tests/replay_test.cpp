// Snapshots and replay since them, in this process and in a second one.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <thread>

#include "host.h"

// Puts snapshot and since requests to a watch engine and checks the changes, flags and failure
// texts that come back. take_snapshot and run_since each queue one request, wait until its outcome
// stands in the engine's record list, and look only at records added since they began, so one
// engine can serve many requests in turn. A test takes a snapshot, changes the tree and then asks
// since for the difference. The binary is also its own second process: with --since-child, main
// skips the tests and prints one replay as lines, which the parent test compares.
extern char** environ;

namespace {

using namespace host;
namespace fs = std::filesystem;

// The largest snapshot file that since reads.
constexpr size_t SNAPSHOT_BYTES = 4096;

// GoogleTest owns the environment and sets it up from RUN_ALL_TESTS, so a --since-child run, which
// returns before that, constructs it but does not set it up.
const auto* state_home = ::testing::AddGlobalTestEnvironment(new StateHome);

// The defaulted ordering compares kind, flag, then path, which is what lets std::set hold changes.
// The brace lists in the tests rely on the same field order.
struct Change {
  uint8_t kind;
  uint8_t flag;
  std::string path;
  auto operator<=>(const Change&) const = default;
};

void PrintTo(const Change& c, std::ostream* out) { *out << int(c.kind) << (c.flag ? "/dir " : " ") << c.path; }

// The outcome of one since request: its changes and the Replayed flag, or the
// Failed message.
struct Outcome {
  std::set<Change> changes;
  // Stays -1 until a Replayed record arrives, then holds its flag: 1 for a complete replay, 0 for
  // an undetermined one.
  int replayed = -1;
  std::string failed;
  // Counts every change record, repeats included, which the set above would hide.
  size_t change_records = 0;
};

// Uses EXPECT rather than ASSERT because a fatal assertion needs a void function. If no outcome
// arrives, replayed stays -1 and failed stays empty, so callers' checks on them fail too.
Outcome run_since(Engine& engine, uint32_t id, const std::string& root, const std::string& file,
                  const std::string& excludes = "") {
  size_t from = engine.records.size();
  EXPECT_EQ(engine.since(id, root, file, excludes), 0) << engine.lib.error();
  Outcome out;
  // Replayed and Failed are the two kinds that close a since request; change records come before
  // Replayed, so once one of these is seen the loop below has the whole answer.
  bool done = engine.wait([&](const std::vector<Record>& rs) {
    for (size_t i = from; i < rs.size(); ++i)
      if (rs[i].id == id && (rs[i].kind == WATCH_REPLAYED || rs[i].kind == WATCH_FAILED)) return true;
    return false;
  });
  EXPECT_TRUE(done) << "no outcome for " << root;
  for (size_t i = from; i < engine.records.size(); ++i) {
    const Record& r = engine.records[i];
    if (r.id != id) continue;
    // Appeared, Modified and Removed are kinds 1 to 3, so this one comparison takes just the
    // change records.
    if (r.kind <= WATCH_REMOVED) {
      EXPECT_TRUE(r.extra.empty()) << "a replayed change carries no span";
      EXPECT_EQ(out.replayed, -1) << "changes come before Replayed";
      out.changes.insert({r.kind, r.flag, r.path});
      ++out.change_records;
    } else if (r.kind == WATCH_REPLAYED) {
      out.replayed = r.flag;
    } else if (r.kind == WATCH_FAILED) {
      out.failed = r.extra;
    }
  }
  return out;
}

// Returns void so that ASSERT can be used. Once it succeeds the snapshot has been reported as
// written, so changes the caller makes next belong to the replay.
void take_snapshot(Engine& engine, uint32_t id, const std::string& root, const std::string& file) {
  size_t from = engine.records.size();
  ASSERT_EQ(engine.snapshot(id, root, file), 0);
  // The wait predicate stores the index of the outcome here. A Failed record ends the wait as
  // well, so the check after it can show the failure message instead of a bare timeout.
  long at = -1;
  ASSERT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
    for (size_t i = from; i < rs.size(); ++i)
      if (rs[i].id == id && (rs[i].kind == WATCH_SNAPSHOTTED || rs[i].kind == WATCH_FAILED)) return at = long(i), true;
    return false;
  }));
  ASSERT_EQ(engine.records[at].kind, WATCH_SNAPSHOTTED) << engine.records[at].extra;
}

// A file that cannot be opened reads as the empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tree, a snapshot of it, and then changes of every kind.
struct Scenario {
  // root and file are built from dir, so dir must stay declared before them. Destruction runs in
  // reverse, so the engine goes before the directory.
  TempDir dir;
  std::string root = dir / "root";
  std::string file = dir / "snap";
  Engine engine;
  // keep, keepdir and keepdir/k are untouched and must not be reported. A removed directory is
  // listed with flag 0, unlike the new one, and its file is listed separately.
  const std::set<Change> expected = {{WATCH_APPEARED, 1, "new"},
                                     {WATCH_APPEARED, 0, "new/n1"},
                                     {WATCH_MODIFIED, 0, "mod"},
                                     {WATCH_REMOVED, 0, "gone"},
                                     {WATCH_REMOVED, 0, "olddir"},
                                     {WATCH_REMOVED, 0, "olddir/x"}};

  // Scenario is a plain struct, not a GoogleTest fixture, so each test calls this itself. The
  // snapshot must fall between the two halves, and its file lies beside root, so writing it is no
  // change below root.
  void SetUp() {
    make_dirs(root + "/keepdir");
    make_dirs(root + "/olddir");
    for (auto f : {"keep", "mod", "gone", "keepdir/k", "olddir/x"}) write_file(root + "/" + f, "0");
    take_snapshot(engine, 1, root, file);
    make_dirs(root + "/new");
    write_file(root + "/new/n1", "1");
    // Grows the file from one byte to six, so the change shows in its size as well as in its
    // times.
    write_file(root + "/mod", "longer");
    fs::remove(root + "/gone");
    fs::remove_all(root + "/olddir");
  }
};

TEST(Replay, SnapshotFileHoldsTheJournalPosition) {
  Scenario s;
  s.SetUp();
  std::string text = read_text(s.file);
  ASSERT_EQ(text.substr(0, 9), "fsevents\n");
  // The first line takes 9 bytes, so the id starts at offset 9 and runs to the next line end.
  size_t second = text.find('\n', 9);
  ASSERT_NE(second, std::string::npos);
  std::string id = text.substr(9, second - 9);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(id[0], '0');
  std::string uuid = text.substr(second + 1);
  // 36 characters and a line end; the exact size also shows that nothing follows the third line.
  ASSERT_EQ(uuid.size(), 37u);
  EXPECT_EQ(uuid.back(), '\n');
  EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-\n"), std::string::npos);
}

TEST(Replay, SinceInThisProcess) {
  Scenario s;
  s.SetUp();
  Outcome out = run_since(s.engine, 2, s.root, s.file);
  EXPECT_EQ(out.replayed, 1) << out.failed;
  EXPECT_EQ(out.changes, s.expected);
  // A change reported twice would leave the set at six entries but raise this count to seven.
  EXPECT_EQ(out.change_records, s.expected.size());
}

std::string self_path() { return fs::read_symlink("/proc/self/exe"); }

TEST(Replay, SinceInASecondProcess) {
  Scenario s;
  s.SetUp();
  int pipe_ends[2];
  // Close-on-exec keeps both original pipe ends out of the child; the copy that adddup2 makes on
  // descriptor 1 does not carry the flag and stays open.
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  std::string self = self_path();
  const char* argv[] = {self.c_str(), "--since-child", s.root.c_str(), s.file.c_str(), nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or the read loop below would never see the end of the
  // stream.
  close(pipe_ends[1]);
  std::string output;
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipe_ends[0], chunk, sizeof chunk)) > 0) output.append(chunk, size_t(n));
  close(pipe_ends[0]);
  int status;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe could not exit.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // Kind 10 is Replayed, flag 1, with an empty path after the last blank. A change reads likewise,
  // such as "1 1 new". Sets are compared, so line order does not count.
  std::set<std::string> expected = {"10 1 "};
  for (const auto& c : s.expected) expected.insert(std::to_string(c.kind) + " " + std::to_string(c.flag) + " " + c.path);
  EXPECT_EQ(lines, expected) << output;
}

TEST(Replay, NothingChangedGivesACompleteEmptyReplay) {
  TempDir dir;
  make_dirs(dir / "root/a");
  write_file(dir / "root/a/f", "x");
  Engine engine;
  take_snapshot(engine, 1, dir / "root", dir / "snap");
  Outcome out = run_since(engine, 2, dir / "root", dir / "snap");
  EXPECT_EQ(out.replayed, 1);
  // Flag 1 with no changes says that nothing changed; flag 0 would say that it cannot be told.
  EXPECT_TRUE(out.changes.empty());
}

// Files written right before the snapshot may carry change times ahead of the
// coarse clock; they must not read as changed after it, while a change right
// after the snapshot, however soon, must.
TEST(Replay, FilesWrittenRightBeforeTheSnapshotAreUnchanged) {
  TempDir dir;
  std::string root = dir / "root";
  make_dirs(root);
  Engine engine;
  uint32_t id = 1;
  for (int trial = 0; trial < 5; ++trial) {
    std::string sub = root + "/t" + std::to_string(trial);
    make_dirs(sub);
    for (int f = 0; f < 40; ++f) write_file(sub + "/f" + std::to_string(f), "x");
    std::string file = dir / ("snap" + std::to_string(trial));
    take_snapshot(engine, id++, root, file);
    // The same size and, on a coarse clock, possibly the same times.
    write_file(sub + "/f0", "y");
    Outcome out = run_since(engine, id++, root, file);
    EXPECT_EQ(out.replayed, 1) << out.failed;
    // Earlier trials also rewrote their f0 in this root, but before this trial's snapshot, so just
    // the newest one may appear.
    EXPECT_EQ(out.changes, (std::set<Change>{{WATCH_MODIFIED, 0, "t" + std::to_string(trial) + "/f0"}}))
        << "trial " << trial;
  }
}

TEST(Replay, FileChangedWhileTheSnapshotWalksIsReported) {
  TempDir dir;
  std::string root = dir / "root";
  for (int d = 0; d < 20; ++d) {
    make_dirs(root + "/d" + std::to_string(d));
    for (int f = 0; f < 100; ++f) write_file(root + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  write_file(root + "/d10/target", "0");
  Engine engine;
  std::atomic<bool> stop{false};
  ASSERT_EQ(engine.snapshot(1, root, dir / "snap"), 0);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) write_file(root + "/d10/target", std::to_string(i));
  });
  // The result is kept and asserted only after the join, because leaving the test with the thread
  // still joinable would end the process.
  bool done = engine.wait([](const std::vector<Record>& rs) {
    for (const auto& r : rs)
      if (r.kind == WATCH_SNAPSHOTTED || r.kind == WATCH_FAILED) return true;
    return false;
  });
  stop = true;
  writer.join();
  ASSERT_TRUE(done);
  Outcome out = run_since(engine, 2, root, dir / "snap");
  EXPECT_EQ(out.replayed, 1);
  // Asks only that the target is among the changes, whatever else is reported.
  EXPECT_TRUE(out.changes.count({WATCH_MODIFIED, 0, "d10/target"})) << out.changes.size();
}

TEST(Replay, DamagedSnapshotFilesAreUndetermined) {
  TempDir dir;
  std::string root = dir / "root";
  make_dirs(root);
  Engine engine;
  take_snapshot(engine, 1, root, dir / "snap");
  std::string text = read_text(dir / "snap");
  size_t second = text.find('\n', 9);
  std::string id = text.substr(9, second - 9);
  std::string uuid = text.substr(second + 1, 36);
  struct Case {
    const char* name;
    std::string content;  // none: no file at all
    int replayed;
  };
  const std::string other = "00000000-0000-4000-8000-000000000000";
  // The id limits sit at the 64-bit edge: 18446744073709551616 is 2^64 and does not fit, while one
  // less fits and is still refused. In the last case the first three lines are good, so the size
  // alone decides.
  const Case cases[] = {
      {"as written", text, 1},
      {"CR LF line ends", "fsevents\r\n" + id + "\r\n" + uuid + "\r\n", 1},
      {"a plus sign", "fsevents\n+" + id + "\n" + uuid + "\n", 1},
      {"lines after the third", text + "more\n", 1},
      {"missing", "", 0},
      {"empty", "", 0},
      {"blank after fsevents", "fsevents \n" + id + "\n" + uuid + "\n", 0},
      {"negative id", "fsevents\n-1\n" + uuid + "\n", 0},
      {"leading blank", "fsevents\n " + id + "\n" + uuid + "\n", 0},
      {"empty id", "fsevents\n\n" + uuid + "\n", 0},
      {"id too large", "fsevents\n18446744073709551616\n" + uuid + "\n", 0},
      {"since now", "fsevents\n18446744073709551615\n" + uuid + "\n", 0},
      {"empty uuid", "fsevents\n" + id + "\n\n", 0},
      {"another volume", "fsevents\n" + id + "\n" + other + "\n", 0},
      {"no such record", "fsevents\n" + std::to_string(std::stoull(id) + 1000) + "\n" + uuid + "\n", 0},
      {"not UTF-8", "fsevents\n" + id + "\n" + uuid + "\n\xFF\n", 0},
      {"two lines", "fsevents\n" + id + "\n", 0},
      {"larger than a snapshot", text + std::string(SNAPSHOT_BYTES, '#'), 0},
  };
  uint32_t request = 10;
  for (const auto& c : cases) {
    std::string file = dir / ("case" + std::to_string(request));
    // The missing and empty cases have the same content, so the name decides whether a file is
    // created.
    if (std::string(c.name) != "missing") write_file(file, c.content);
    Outcome out = run_since(engine, request++, root, file);
    EXPECT_EQ(out.replayed, c.replayed) << c.name << " " << out.failed;
    // Nothing below root changes in this test, so even the accepted snapshots replay no changes.
    EXPECT_TRUE(out.changes.empty()) << c.name;
  }
  // What is no regular file is no snapshot, and is never read to its end.
  std::string fifo = dir / "fifo";
  // Opening a FIFO to read normally blocks until a writer comes, and none does here, so a plain
  // open would hang the request.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {std::string("/dev/zero"), fifo, dir.path}) {
    Outcome out = run_since(engine, request++, root, file);
    EXPECT_EQ(out.replayed, 0) << file << " " << out.failed;
  }
}

TEST(Replay, RootChecksWithAValidSnapshot) {
  TempDir dir;
  make_dirs(dir / "root/sub");
  write_file(dir / "root/sub/f", "x");
  write_file(dir / "root/file", "x");
  make_dirs(dir / "sibling");
  Engine engine;
  take_snapshot(engine, 1, dir / "root", dir / "snap");
  // Written after the snapshot so that the last request has one change to find.
  write_file(dir / "root/sub/g", "x");

  Outcome missing = run_since(engine, 2, dir / "nowhere", dir / "snap");
  EXPECT_EQ(missing.failed, dir / "nowhere" + " cannot be read: No such file or directory (os error 2)");
  Outcome file = run_since(engine, 3, dir / "root/file", dir / "snap");
  EXPECT_EQ(file.failed, dir / "root/file" + " is not a directory");
  Outcome outside = run_since(engine, 4, dir / "sibling", dir / "snap");
  // A readable directory outside the recorded root is undetermined, not a failure.
  EXPECT_EQ(outside.replayed, 0) << outside.failed;
  Outcome inside = run_since(engine, 5, dir / "root/sub/", dir / "snap");
  EXPECT_EQ(inside.replayed, 1) << inside.failed;
  // The path is relative to the requested root, so it is g and not sub/g, and the trailing slash
  // makes no difference.
  EXPECT_EQ(inside.changes, (std::set<Change>{{WATCH_APPEARED, 0, "g"}}));
}

TEST(Replay, ExcludesBeyondTheEighthStayOut) {
  TempDir dir;
  std::string root = dir / "root";
  std::string excludes;
  for (int i = 0; i < 10; ++i) {
    make_dirs(root + "/x" + std::to_string(i));
    // The NUL is added as a counted string, since appending the literal "\0" would add nothing.
    excludes += "x" + std::to_string(i) + std::string(1, '\0');
  }
  Engine engine;
  take_snapshot(engine, 1, root, dir / "snap");
  for (int i = 0; i < 10; ++i) write_file(root + "/x" + std::to_string(i) + "/f", "x");
  write_file(root + "/kept", "x");
  // The excludes go to since alone; the snapshot recorded the tree without them.
  Outcome out = run_since(engine, 2, root, dir / "snap", excludes);
  EXPECT_EQ(out.replayed, 1);
  EXPECT_EQ(out.changes, (std::set<Change>{{WATCH_APPEARED, 0, "kept"}}));
}

TEST(Replay, SnapshotFailures) {
  TempDir dir;
  Engine engine;
  struct Case {
    std::string root, file, message;
  };
  const Case cases[] = {
      {dir.path, dir / "no/such/snap",
       "the snapshot " + dir / "no/such/snap" + " could not be written: No such file or directory (os error 2)"},
      {dir / "gone", dir / "snap", dir / "gone" + " cannot be read: No such file or directory (os error 2)"},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    // A result of 0 means only that the request was queued; the failure itself arrives later as a
    // record.
    ASSERT_EQ(engine.snapshot(id, c.root, c.file), 0);
    long at = engine.wait_kind(id, WATCH_FAILED);
    ASSERT_GE(at, 0);
    EXPECT_EQ(engine.records[at].extra, c.message);
    ++id;
  }
}

// The second process: one since request, its records on standard output.
int since_child(const char* root, const char* file) {
  Engine engine;
  Outcome out = run_since(engine, 5, root, file);
  for (const auto& c : out.changes) printf("%d %d %s\n", c.kind, c.flag, c.path.c_str());
  // Prints nothing when no Replayed record came, so the parent then misses its "10 1 " line.
  if (out.replayed >= 0) printf("10 %d \n", out.replayed);
  if (!out.failed.empty()) printf("7 0 %s\n", out.failed.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the tests run, or the child would run the suite and spawn children of its
  // own.
  if (argc == 4 && std::string(argv[1]) == "--since-child") return since_child(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
