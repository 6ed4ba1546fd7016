// The journal store, the tree comparison and the snapshot file parser.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "linux/journal.h"
#include "os.h"

namespace vigilet {
namespace {

using namespace layer;
namespace fs = std::filesystem;

// A scratch directory that lasts as long as the object: the constructor makes it and the
// destructor removes it with everything below. Removal errors go into an ignored error_code, so a
// failed cleanup does not throw out of the destructor.
struct Dir {
  std::string path;
  Dir() {
    // mkdtemp writes the chosen letters over the six X's in place, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = fs::temp_directory_path() / "vigilet-journal.XXXXXX";
    path = mkdtemp(pattern.data());
  }
  ~Dir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Each test process keeps its store in a folder of its own.
struct StateHome : ::testing::Environment {
  Dir dir;
  void SetUp() override { setenv("XDG_STATE_HOME", dir.path.c_str(), 1); }
};
// Registered during static initialization, before RUN_ALL_TESTS, so the variable is set before the
// first test asks for the store. GoogleTest owns the pointer and deletes it; nothing here may do
// so.
const auto* state_home = ::testing::AddGlobalTestEnvironment(new StateHome);

// Feeds differences() hand-made entries, with no files involved. The fields that decide show up as
// one-step changes: type 1 is a file and 2 a directory, inode 10 becomes 11, size 5 becomes 6. In
// "changed while recorded" both sides are equal, yet the file counts as modified, because its
// ctime of 500 lies past the 200 passed as the second argument. A directory's mtime alone reports
// nothing, while a new inode reports it removed and created.
TEST(Differences, CompareTheRecordWithTheTreeNow) {
  const Entry file{"f", 1, 10, 5, 100, 100};
  const Entry dir{"d", 2, 20, 0, 100, 100};
  // Takes the entry by value, so each case changes a copy and the shared file and dir stay as the
  // other cases expect them.
  auto with = [](Entry e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Entry> before, now;
    std::vector<std::pair<std::string, uint32_t>> expected;
  };
  const Case cases[] = {
      {"unchanged file", {file}, {file}, {}},
      {"size", {file}, {with(file, [](Entry& e) { e.size = 6; })}, {{"f", ItemModified | ItemIsFile}}},
      {"mtime", {file}, {with(file, [](Entry& e) { e.mtime_ns = 101; })}, {{"f", ItemModified | ItemIsFile}}},
      {"ctime", {file}, {with(file, [](Entry& e) { e.ctime_ns = 101; })}, {{"f", ItemModified | ItemIsFile}}},
      {"inode", {file}, {with(file, [](Entry& e) { e.inode = 11; })}, {{"f", ItemModified | ItemIsFile}}},
      {"changed while recorded",
       {with(file, [](Entry& e) { e.ctime_ns = 500; })},
       {with(file, [](Entry& e) { e.ctime_ns = 500; })},
       {{"f", ItemModified | ItemIsFile}}},
      {"removed", {file, dir}, {}, {{"f", ItemRemoved | ItemIsFile}, {"d", ItemRemoved | ItemIsDir}}},
      {"created", {}, {dir}, {{"d", ItemCreated | ItemIsDir}}},
      {"file became a directory",
       {with(file, [](Entry& e) { e.path = "x"; })},
       {with(dir, [](Entry& e) { e.path = "x"; })},
       {{"x", ItemRemoved | ItemCreated | ItemIsDir}}},
      {"directory times move with its entries", {dir}, {with(dir, [](Entry& e) { e.mtime_ns = 900; })}, {}},
      {"directory replaced",
       {dir},
       {with(dir, [](Entry& e) { e.inode = 21; })},
       {{"d", ItemRemoved | ItemCreated | ItemIsDir}}},
      {"removed at both ends",
       {with(file, [](Entry& e) { e.path = "a"; }), file, with(file, [](Entry& e) { e.path = "z"; })},
       {file},
       {{"a", ItemRemoved | ItemIsFile}, {"z", ItemRemoved | ItemIsFile}}},
      {"added at both ends",
       {file},
       {with(file, [](Entry& e) { e.path = "a"; }), file, with(file, [](Entry& e) { e.path = "z"; })},
       {{"a", ItemCreated | ItemIsFile}, {"z", ItemCreated | ItemIsFile}}},
      {"nothing in common", {file}, {dir}, {{"f", ItemRemoved | ItemIsFile}, {"d", ItemCreated | ItemIsDir}}},
  };
  for (const auto& c : cases) {
    // Both lists go in by path, the order in which list_tree() returns a tree. The results are
    // sorted too, so the cases fix which events come out and not their sequence.
    auto sorted = [](std::vector<Entry> v) {
      std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
      return v;
    };
    auto got = differences(sorted(c.before), 200, sorted(c.now));
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << c.name;
  }
}

// Three parts are needed: the exact word fsevents, a decimal id and a UUID line. CRLF endings, a
// leading plus, a missing last newline and further lines are accepted. The largest id taken is
// 18446744073709551614; one more still fits in 64 bits but is refused, and one more again no
// longer fits. Spaces, a minus sign and trailing letters are refused rather than skipped.
TEST(SnapshotFile, ParseTable) {
  const std::string u = "0A1B2C3D-0000-4000-8000-000000000001";
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  const Case cases[] = {
      {"fsevents\n42\n" + u + "\n", 42},
      {"fsevents\r\n42\r\n" + u + "\r\n", 42},
      {"fsevents\n+42\n" + u + "\n", 42},
      {"fsevents\n42\n" + u, 42},
      {"fsevents\n42\n" + u + "\nmore\nlines\n", 42},
      {"fsevents\n18446744073709551614\n" + u + "\n", 18446744073709551614ull},
      {"fsevents\n18446744073709551615\n" + u + "\n", std::nullopt},
      {"fsevents\n18446744073709551616\n" + u + "\n", std::nullopt},
      {"fsevents\n-1\n" + u + "\n", std::nullopt},
      {"fsevents\n 5\n" + u + "\n", std::nullopt},
      {"fsevents\n\n" + u + "\n", std::nullopt},
      {"fsevents\n+\n" + u + "\n", std::nullopt},
      {"fsevents\n4a\n" + u + "\n", std::nullopt},
      {"fsevents \n42\n" + u + "\n", std::nullopt},
      {"Fsevents\n42\n" + u + "\n", std::nullopt},
      {"fsevents\n42\n\n", std::nullopt},
      {"fsevents\n42\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_snapshot(c.text);
    // A failed parse becomes nullopt here, so one comparison covers both wrong ids and texts that
    // should or should not parse.
    EXPECT_EQ(parsed ? std::optional(parsed->first) : std::nullopt, c.id) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->second, u);
    }
  }
}

TEST(Store, VolumeUuidIsMadeOnceAndIdsMoveOn) {
  Dir tree;
  auto uuid = volume_uuid(tree.path);
  ASSERT_TRUE(uuid);
  ASSERT_EQ(uuid->size(), 36u);
  for (size_t i = 0; i < 36; ++i) {
    // The 8-4-4-4-12 layout of a UUID puts its dashes at these four indexes; the other 32 places
    // must be digits or uppercase hex letters.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = (*uuid)[i];
    EXPECT_TRUE(dash ? c == '-' : (isdigit(c) || (c >= 'A' && c <= 'F'))) << *uuid;
  }
  // Another spelling of the same directory must give the same UUID, and this second call must find
  // the one already made instead of making a new one.
  EXPECT_EQ(volume_uuid(tree.path + "/."), uuid);
  // std::get throws if next_event_id() returned its other alternative, which fails the test at
  // once instead of comparing a meaningless number.
  auto first = std::get<uint64_t>(next_event_id(*uuid));
  auto second = std::get<uint64_t>(next_event_id(*uuid));
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(fs::exists(store_directory() + "/volumes"));
}

TEST(Store, WithoutHomeTheAccountsHomeHoldsTheStore) {
  // In a child, so the environment of this process stays as it is.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With both variables gone, the password database is the one source left for a home directory.
    // Without an absolute path there, store_directory() is expected to be empty.
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    passwd* entry = getpwuid(getuid());
    std::string expected = entry && entry->pw_dir && entry->pw_dir[0] == '/'
                               ? std::string(entry->pw_dir) + "/.local/state/vigilet"
                               : std::string();
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // process. The result travels back as the exit status, since an expectation that fails in the
    // child would not reach the parent.
    _exit(store_directory() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Store, BoundedBySizeAndAgeLeastRecentlyUsedFirst) {
  Dir tree;
  std::ofstream(tree.path + "/f") << "x";
  auto uuid = *volume_uuid(tree.path);
  std::string folder = store_directory() + "/records/" + uuid;
  // Far more records than a small count would keep: the first still replays.
  std::vector<uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back(std::get<uint64_t>(next_event_id(uuid)));
    ASSERT_EQ(record_tree(uuid, ids.back(), tree.path), std::nullopt);
  }
  EXPECT_TRUE(replay(tree.path, {}, ids.front()).empty());

  // Written in order a long time ago, then the first of them replayed.
  auto path = [&](uint64_t id) { return folder + "/" + std::to_string(id); };
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Gives the records modification times one second apart, from 1000 seconds ago for ids[0] to 901
  // for ids[99], so that their order does not depend on the clock's resolution. UTIME_OMIT leaves
  // the access time alone.
  for (size_t i = 0; i < ids.size(); ++i) {
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - 1000 + time_t(i), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(ids[i]).c_str(), times, 0), 0);
  }
  EXPECT_TRUE(replay(tree.path, {}, ids[0]).empty());
  uint64_t each = fs::file_size(path(ids[0]));
  // A record that is gone replays as a single event carrying MustScanSubDirs and no other flag,
  // which is how these checks tell it from an unchanged tree, where replay() returns nothing.
  auto lost = [&](uint64_t id) {
    auto events = replay(tree.path, {}, id);
    return events.size() == 1 && events[0].flags == MustScanSubDirs;
  };

  // Over the size bound the least recently used go first: ids[1] to ids[96].
  prune_store({each * 4, STORE_BOUNDS.unused_seconds});
  // Room for four records of this size keeps ids[0], refreshed by the replay, and the three
  // newest, ids[97] to ids[99].
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(fs::exists(path(ids[i])), i == 0 || i >= 97) << i;

  // Unused for longer than the age bound: gone whatever the size; the replay
  // above used ids[0] just now.
  prune_store({STORE_BOUNDS.bytes, 500});
  // These were dated about 903 to 901 seconds ago, well past the bound of 500, so they go although
  // the size bound would let them stay.
  for (size_t i : {size_t(97), size_t(98), size_t(99)}) EXPECT_TRUE(lost(ids[i])) << i;
  EXPECT_FALSE(lost(ids[0]));
}

TEST(Store, SurvivesAWriterKilledAtAnyMoment) {
  Dir tree;
  for (int i = 0; i < 200; ++i) std::ofstream(tree.path + "/f" + std::to_string(i)) << i;
  auto uuid = *volume_uuid(tree.path);
  std::string folder = store_directory() + "/records/" + uuid;
  uint64_t before = std::get<uint64_t>(next_event_id(uuid));
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop by itself unless a store call fails, and then it exits
      // with 1. The parent can therefore read death by signal as success and a normal exit as a
      // failing writer.
      for (;;) {
        auto id = next_event_id(uuid);
        if (!std::holds_alternative<uint64_t>(id) || record_tree(uuid, std::get<uint64_t>(id), tree.path)) _exit(1);
      }
    }
    // Let it write a few records, then kill it wherever it is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      seen = 0;
      // The writer changes the folder during the count, and the folder may not exist yet, so the
      // error_code forms are used: an error ends this pass and the next one starts again from
      // zero. The rounds wait for 3, 4 and 5 files, counting those already there.
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++seen;
      if (seen >= size_t(3 + round)) break;
      std::this_thread::yield();
    }
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
  }
  // Every record that carries an id reads whole (an unreadable one replays as
  // a lone rescan of the root) and finds the tree unchanged, and the store
  // goes on.
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    // The folder belongs to the volume, so records of other tests may lie here; their ids are
    // below before and describe other trees. Names starting with a dot are not ids, and stoull
    // would throw on them.
    if (name[0] == '.' || std::stoull(name) < before) continue;
    for (const auto& event : replay(tree.path, {}, std::stoull(name)))
      ADD_FAILURE() << name << " did not read back: " << event.path << " " << event.flags;
  }
  auto next = next_event_id(uuid);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(next));
  EXPECT_EQ(record_tree(uuid, std::get<uint64_t>(next), tree.path), std::nullopt);
  EXPECT_EQ(volume_uuid(tree.path), uuid);
}

// Holds every open of one directory until let go, so a walk that reaches it
// waits there: a state the test knows, never a guess at how long a walk takes.
struct OpenGate {
  int fd = -1;
  explicit OpenGate(const std::string& dir) {
    // Permission events need the content class and the privilege to use fanotify. Where either
    // call fails, fd stays -1 and the test skips itself. FAN_ONDIR is required because the marked
    // object is a directory, whose opens are otherwise not reported.
    fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd >= 0 && fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, dir.c_str()) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~OpenGate() {
    if (fd >= 0) close(fd);  // lets every held open go on
  }
  // Waits until pid opens the directory and holds it there; false if it never does.
  bool held(pid_t pid) {
    // The buffer holds one event, so opens are handled one at a time. Those of other processes are
    // allowed at once, or they would hang for as long as the gate stands. The 30 seconds apply to
    // each wait, so every such open starts them anew.
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 30000) != 1) return false;
      fanotify_event_metadata event;
      if (read(fd, &event, sizeof event) != ssize_t(sizeof event)) return false;
      if (event.pid == pid) {
        held_ = event.fd;
        return true;
      }
      answer(event.fd);
    }
  }
  void let_go() {
    if (held_ >= 0) answer(held_);
    held_ = -1;
  }

 private:
  // The kernel finds the waiting open by the event's descriptor number, so the answer is written
  // before that descriptor is closed.
  void answer(int event_fd) {
    fanotify_response response{event_fd, FAN_ALLOW};
    EXPECT_EQ(write(fd, &response, sizeof response), ssize_t(sizeof response));
    close(event_fd);
  }
  int held_ = -1;
};

// A child process that writes the record of id under root.
pid_t record_in_child(const std::string& uuid, uint64_t id, const std::string& root, int close_fd) {
  pid_t child = fork();
  if (child == 0) {
    // fork copies the gate's descriptor, and close-on-exec does not help without an exec. The
    // fanotify group lasts until its last copy is closed, so a child that kept one would keep the
    // gate standing after the parent dropped it.
    close(close_fd);
    _exit(record_tree(uuid, id, root) ? 1 : 0);
  }
  return child;
}

// The exit status of child once it ended, or -1 if it runs past the deadline.
int ended(pid_t child, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child runs. After -1 the child is still not reaped,
  // so the caller can kill it and call again. Death by signal comes back as 128 plus its number,
  // 137 for SIGKILL.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A snapshot walking its tree keeps no other snapshot of the store waiting,
// and one killed in its walk leaves nothing in the store.
TEST(Store, OtherSnapshotsGoOnWhileOneWalks) {
  Dir big, small;
  fs::create_directories(big.path + "/held");
  std::ofstream(big.path + "/held/f") << "1";
  std::ofstream(big.path + "/z") << "1";
  std::ofstream(small.path + "/f") << "1";
  auto gate = std::make_unique<OpenGate>(big.path + "/held");
  if (gate->fd < 0) GTEST_SKIP() << "holding opens takes fanotify's permission events, for root only";
  auto uuid = *volume_uuid(big.path);
  // The two trees must share a volume, and with it one records folder; otherwise the second
  // snapshot could not collide with the first and the test would show nothing.
  ASSERT_EQ(volume_uuid(small.path), uuid);
  std::string folder = store_directory() + "/records/" + uuid;
  auto id = [&] { return std::get<uint64_t>(next_event_id(uuid)); };

  uint64_t walking = id(), quick = id();
  pid_t a = record_in_child(uuid, walking, big.path, gate->fd);
  ASSERT_GT(a, 0);
  ASSERT_TRUE(gate->held(a));
  pid_t b = record_in_child(uuid, quick, small.path, gate->fd);
  ASSERT_GT(b, 0);
  // The first child is still stopped inside its walk here, so an exit within the deadline means
  // the second needed nothing the first holds.
  int quick_status = ended(b, std::chrono::seconds(20));
  if (quick_status < 0) {
    kill(b, SIGKILL);
    ended(b, std::chrono::seconds(20));
  }
  EXPECT_EQ(quick_status, 0) << "the second snapshot waited for the first one's walk";
  gate->let_go();
  EXPECT_EQ(ended(a, std::chrono::seconds(60)), 0);

  uint64_t killed = id();
  a = record_in_child(uuid, killed, big.path, gate->fd);
  ASSERT_GT(a, 0);
  ASSERT_TRUE(gate->held(a));
  kill(a, SIGKILL);
  EXPECT_EQ(ended(a, std::chrono::seconds(60)), 128 + SIGKILL);
  // replay() opens the held directory from this very thread, which would then wait for an answer
  // that only it could give.
  gate.reset();  // before this process walks the tree itself
  EXPECT_TRUE(replay(big.path, {}, walking).empty());
  EXPECT_TRUE(replay(small.path, {}, quick).empty());
  // Where the file system has no nameless files, a named one is left.
  int nameless = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (nameless >= 0) close(nameless);
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    EXPECT_TRUE(nameless < 0 || (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)))
        << name << " was left behind";
  }
  EXPECT_FALSE(fs::exists(folder + "/" + std::to_string(killed)));
  uint64_t after = id();
  EXPECT_EQ(record_tree(uuid, after, big.path), std::nullopt);
  EXPECT_TRUE(replay(big.path, {}, after).empty());
  // A record written again under its id replaces the one there.
  std::ofstream(big.path + "/new") << "1";
  // The older record under this id lacks the new file, so replaying it would report a creation. An
  // empty replay shows that the second record took its place.
  EXPECT_EQ(record_tree(uuid, after, big.path), std::nullopt);
  EXPECT_TRUE(replay(big.path, {}, after).empty());
  EXPECT_FALSE(fs::exists(folder + "/.record.tmp"));
}

TEST(Store, ListsTheTreeWithoutExcludedSubtrees) {
  Dir tree;
  fs::create_directories(tree.path + "/a/skip/deep");
  std::ofstream(tree.path + "/a/f") << "1";
  std::ofstream(tree.path + "/a/skip/deep/g") << "1";
  fs::create_symlink("a", tree.path + "/link");
  std::vector<std::string> paths;
  // Exclusions are paths relative to the root and drop the directory itself with all below it. The
  // symlink is listed as type 3 and not followed, so no link/f appears.
  for (const auto& e : list_tree(tree.path, {"a/skip"})) paths.push_back(e.path + ":" + std::to_string(e.type));
  EXPECT_EQ(paths, (std::vector<std::string>{"a:2", "a/f:1", "link:3"}));
}

// Names that sort around '/': what lies below a directory comes after its
// siblings that extend its name with a lower byte, and before the others.
TEST(Store, ListsTheTreeInPathOrder) {
  Dir tree;
  for (auto d : {"a/b", "a b", "a.b", "a-", "b"}) fs::create_directories(tree.path + "/" + d);
  for (auto f : {"a/b/c", "a b/x", "a.b/x", "a0", "a/b0", "a-/y", "b/\xff", "b/~"}) std::ofstream(tree.path + "/" + f) << "1";
  std::vector<std::string> paths;
  for (const auto& e : list_tree(tree.path, {})) paths.push_back(e.path);
  // Plain byte order of whole paths: space, '-' and '.' are below '/', while '0' is above it. So
  // "a b/x" precedes "a/b", and "a0" follows "a/b0". The byte 0xff sorts after '~', which holds
  // only if bytes compare as unsigned.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a b", "a b/x", "a-", "a-/y", "a.b", "a.b/x", "a/b", "a/b/c", "a/b0",
                                             "a0", "b", "b/~", "b/\xff"}));
}

// A record written and replayed through the store, against the tree now.
std::vector<RawEvent> record_then(const std::string& root, const std::function<void()>& change,
                                  std::string* record_path = nullptr) {
  auto uuid = *volume_uuid(root);
  auto id = std::get<uint64_t>(next_event_id(uuid));
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one.
  EXPECT_EQ(record_tree(uuid, id, root), std::nullopt);
  if (record_path) *record_path = store_directory() + "/records/" + uuid + "/" + std::to_string(id);
  change();
  auto events = replay(root, {}, id);
  std::sort(events.begin(), events.end(),
            [](const RawEvent& a, const RawEvent& b) { return std::tie(a.path, a.flags) < std::tie(b.path, b.flags); });
  return events;
}

bool lost(const std::vector<RawEvent>& events) { return events.size() == 1 && events[0].flags == MustScanSubDirs; }

TEST(Record, ComparedWithTheTreeAsBothAreRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::vector<std::pair<std::string, uint32_t>> expected;
  };
  auto write = [](const std::string& path, const char* text) { std::ofstream(path) << text; };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, {}},
      {"the first removed and one added after the last",
       [&](const std::string& root) {
         fs::remove_all(root + "/a");
         write(root + "/zz", "1");
       },
       {{"a", ItemRemoved | ItemIsDir}, {"a/b", ItemRemoved | ItemIsDir}, {"a/b/c", ItemRemoved | ItemIsFile},
        {"a/b0", ItemRemoved | ItemIsFile}, {"zz", ItemCreated | ItemIsFile}}},
      {"the last removed and one added before the first",
       [&](const std::string& root) {
         fs::remove(root + "/z");
         write(root + "/0", "1");
       },
       {{"0", ItemCreated | ItemIsFile}, {"z", ItemRemoved | ItemIsFile}}},
      {"changes around '/'",
       [&](const std::string& root) {
         write(root + "/a0", "longer");
         write(root + "/a/b/new", "1");
         fs::remove(root + "/a b/x");
         write(root + "/a.c", "1");
       },
       {{"a b/x", ItemRemoved | ItemIsFile},
        {"a.c", ItemCreated | ItemIsFile},
        {"a/b/new", ItemCreated | ItemIsFile},
        {"a0", ItemModified | ItemIsFile}}},
  };
  // Each case starts from a new tree with the same entries, then strips the root and its slash
  // from the replayed paths. Writing "longer" over "1" changes the size from 1 to 6, so that
  // modification shows even if the timestamps do not move.
  for (const auto& c : cases) {
    Dir tree;
    for (auto d : {"a/b", "a b", "a.b"}) fs::create_directories(tree.path + "/" + d);
    for (auto f : {"a/b/c", "a/b0", "a b/x", "a.b/x", "a0", "z"}) write(tree.path + "/" + f, "1");
    auto events = record_then(tree.path, [&] { c.change(tree.path); });
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& e : events) got.emplace_back(e.path.substr(tree.path.size() + 1), e.flags);
    auto expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.name;
  }
}

// A record many times larger than the pieces it is written and read in; one
// damaged anywhere is no record at all.
TEST(Record, LargeOnesReadWholeOrNotAtAll) {
  Dir tree;
  const std::string padding(60, 'p');
  // 30 folders of 100 files make 3000 paths of 64 to 66 bytes. The size check further down makes
  // sure the record really exceeds 256 KiB, without which the damage cases would not test a large
  // one.
  for (int d = 0; d < 30; ++d) {
    std::string folder = tree.path + "/d" + std::to_string(d);
    fs::create_directory(folder);
    for (int f = 0; f < 100; ++f) std::ofstream(folder + "/" + padding + std::to_string(f)) << "1";
  }
  std::string record;
  auto events = record_then(
      tree.path,
      [&] {
        std::ofstream(tree.path + "/d15/" + padding + "50") << "longer";
        std::ofstream(tree.path + "/d9/" + padding + "99") << "longer";
      },
      &record);
  ASSERT_EQ(events.size(), 2u);
  // d15 comes before d9, as paths sort by bytes and '1' is below '9'.
  EXPECT_EQ(events[0].path, tree.path + "/d15/" + padding + "50");
  EXPECT_EQ(events[1].path, tree.path + "/d9/" + padding + "99");
  uint64_t size = fs::file_size(record);
  ASSERT_GT(size, 256u << 10);

  auto uuid = *volume_uuid(tree.path);
  // Damages a copy of the good record and stores it under a new id, so the cases do not build on
  // one another. The temporary stream is destroyed at the end of its statement, which flushes the
  // bytes before replay() reads them.
  auto damaged = [&](const std::function<void(std::string&)>& damage) {
    std::string bytes;
    {
      std::ifstream in(record, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    damage(bytes);
    auto id = std::get<uint64_t>(next_event_id(uuid));
    std::ofstream(store_directory() + "/records/" + uuid + "/" + std::to_string(id), std::ios::binary) << bytes;
    return replay(tree.path, {}, id);
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // The length case overwrites the four bytes just before a path. The last case flips one bit in
  // the eighth byte from the end, leaving every entry intact, so it is caught only if the ending
  // is compared with what was read.
  const Case cases[] = {
      {"a path's length far into it",
       [&](std::string& b) { b.replace(b.find("d15/" + padding + "70") - 4, 4, "\xff\xff\xff\x7f"); }},
      {"cut short", [&](std::string& b) { b.resize(size / 2); }},
      {"an entry missing", [&](std::string& b) { b.erase(size / 2, 37 + padding.size() + 10); }},
      {"bytes after its end", [](std::string& b) { b += "x"; }},
      {"another count at its end", [](std::string& b) { b[b.size() - 8] ^= 1; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(lost(damaged(c.damage))) << c.name;
  // The control: the same copying with no damage still reports the two changed files, so the
  // losses above come from the damage itself.
  EXPECT_EQ(damaged([](std::string&) {}).size(), 2u);
}

}  // namespace
}  // namespace vigilet
