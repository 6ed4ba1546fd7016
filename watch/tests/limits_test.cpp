// Live watches at the kernel's inotify limits, lowered in a user namespace of
// the test's own.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/mount.h>

#include <map>
#include <set>
#include <thread>

#include "host.h"

namespace {

using namespace host;
using records::numbered;
namespace fs = std::filesystem;

#define NEEDS_NAMESPACE()                                                  \
  do {                                                                     \
    if (!limited::inside) GTEST_SKIP() << "runs in a namespace of its own"; \
  } while (0)

// Entries of a /proc/self folder.
size_t entries(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++count;
  return count;
}

// The library's threads: its reader "watch" and its request workers "watch-...".
size_t library_threads() {
  size_t count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "watch" || name.rfind("watch-", 0) == 0;
  }
  return count;
}

size_t inotify_instances() {
  size_t count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// Watches of the library's inotify instance.
size_t watches() {
  size_t count = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0;
  }
  return count;
}

// Request workers end just after their records: waits (with a deadline) for
// the process to come to rest.
void settle_until(const std::function<bool()>& done) {
  auto end = Clock::now() + DEADLINE;
  while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool appeared(const std::vector<Record>& rs, uint32_t id, const std::string& path) {
  for (const auto& r : rs)
    if (r.id == id && r.kind == WATCH_APPEARED && r.path == path) return true;
  return false;
}

size_t count_kind(const std::vector<Record>& rs, uint8_t kind) {
  size_t n = 0;
  for (const auto& r : rs) n += r.kind == kind;
  return n;
}

constexpr int SUBSCRIPTIONS = 200;

TEST(Limits, ManySubscriptionsUnderAFewInstances) { limited::run("ManySubscriptionsUnderAFewInstances", 100000, 8); }

TEST(InNamespace, ManySubscriptionsUnderAFewInstances) {
  NEEDS_NAMESPACE();
  TempDir dir;
  for (int i = 0; i < SUBSCRIPTIONS; ++i) make_dirs(dir / ("r" + std::to_string(i) + "/s"));
  Engine engine;
  // The engine's own descriptors, before any watch.
  size_t descriptors = entries("/proc/self/fd");

  for (int i = 0; i < SUBSCRIPTIONS; ++i) ASSERT_EQ(engine.subscribe(uint32_t(i + 1), dir / ("r" + std::to_string(i))), 0);
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) {
    return count_kind(rs, WATCH_SUBSCRIBED) + count_kind(rs, WATCH_FAILED) == SUBSCRIPTIONS;
  }));
  for (const auto& r : engine.records) ASSERT_NE(r.kind, WATCH_FAILED) << r.extra;
  // One instance and one reader for them all, once the request workers ended.
  EXPECT_EQ(inotify_instances(), 1u);
  settle_until([] { return library_threads() == 1; });
  EXPECT_EQ(library_threads(), 1u);

  for (int i = 0; i < SUBSCRIPTIONS; ++i) write_file(dir / ("r" + std::to_string(i) + "/s/f"), "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) {
    for (uint32_t id = 1; id <= SUBSCRIPTIONS; ++id)
      if (!appeared(rs, id, "s/f")) return false;
    return true;
  }));
  // Each watch hears its own root only.
  for (const auto& r : engine.records) {
    if (r.kind == WATCH_APPEARED) {
      EXPECT_EQ(r.path, "s/f") << r;
    }
  }

  for (int i = 0; i < SUBSCRIPTIONS; ++i) ASSERT_EQ(engine.lib.unsubscribe(engine.handle, uint32_t(i + 1)), 0);
  ASSERT_TRUE(engine.wait(
      [](const std::vector<Record>& rs) { return count_kind(rs, WATCH_UNSUBSCRIBED) == SUBSCRIPTIONS; }));
  settle_until([&] { return entries("/proc/self/fd") == descriptors && library_threads() == 0; });
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  EXPECT_EQ(library_threads(), 0u);
  EXPECT_EQ(inotify_instances(), 0u);
}

TEST(Limits, SubscriptionThatCannotStartSaysWhy) { limited::run("SubscriptionThatCannotStartSaysWhy", 100000, 1); }

TEST(InNamespace, SubscriptionThatCannotStartSaysWhy) {
  NEEDS_NAMESPACE();
  TempDir dir;
  Engine engine;
  // This test's own instance takes the only one the user may have.
  int own = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(own, 0) << strerror(errno);
  ASSERT_EQ(engine.subscribe(1, dir.path), 0);
  long at = engine.wait_kind(1, WATCH_FAILED);
  ASSERT_GE(at, 0);
  EXPECT_EQ(engine.records[at].extra,
            "FSEvents made no stream for " + dir.path + ": Too many open files (os error " + std::to_string(EMFILE) + ")");
  close(own);
  engine.watch(2, dir.path);
  write_file(dir / "f", "x");
  EXPECT_TRUE(engine.wait([](const std::vector<Record>& rs) { return appeared(rs, 2, "f"); }));
}

constexpr int FOLDERS = 500;

std::string folder(int i) {
  char name[16];
  snprintf(name, sizeof name, "d%03d", i);
  return name;
}

// Paths of Rescan records from index from on, each with its count.
std::map<std::string, int> rescans(const std::vector<Record>& rs, size_t from = 0) {
  std::map<std::string, int> out;
  for (size_t i = from; i < rs.size(); ++i)
    if (rs[i].kind == WATCH_RESCAN) ++out[rs[i].path];
  return out;
}

TEST(Limits, FoldersPastTheWatchLimitAreWatchedOnceWatchesAreFree) {
  limited::run("FoldersPastTheWatchLimitAreWatchedOnceWatchesAreFree", 300, 128);
}

TEST(InNamespace, FoldersPastTheWatchLimitAreWatchedOnceWatchesAreFree) {
  NEEDS_NAMESPACE();
  TempDir dir;
  std::string root = dir / "root";
  for (int i = 0; i < FOLDERS; ++i) make_dirs(root + "/" + folder(i));
  make_dirs(dir / "own");
  // Watches of another instance, which the library never hears freed.
  int own = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(own, 0);
  for (int i = 0; i < 50; ++i) {
    std::string path = dir / ("own/" + std::to_string(i));
    make_dirs(path);
    ASSERT_GE(inotify_add_watch(own, path.c_str(), IN_CREATE), 0) << strerror(errno);
  }
  Engine engine;
  engine.watch(1, root);
  ASSERT_GE(engine.wait_kind(1, WATCH_RESCAN), 0);
  engine.settle();
  std::set<std::string> unwatched;
  for (const auto& [path, n] : rescans(engine.records)) {
    ASSERT_FALSE(path.empty());
    unwatched.insert(path);
  }
  ASSERT_GT(unwatched.size(), 150u);
  ASSERT_LT(unwatched.size(), size_t(FOLDERS));
  auto watched_again = [&](size_t from) {
    size_t n = 0;
    for (const auto& [path, count] : rescans(engine.records, from)) n += unwatched.count(path);
    return n;
  };

  // Freed elsewhere: found by the timer.
  size_t mark = engine.records.size();
  close(own);
  ASSERT_TRUE(engine.wait([&](const std::vector<Record>&) { return watched_again(mark) >= 50; }))
      << watched_again(mark) << " of " << unwatched.size();

  // Freed by the library itself, as watched folders go.
  int removed = 0;
  for (int i = 0; i < FOLDERS && removed < 250; ++i)
    if (!unwatched.count(folder(i))) {
      fs::remove(root + "/" + folder(i));
      ++removed;
    }
  ASSERT_TRUE(engine.wait([&](const std::vector<Record>&) { return watched_again(mark) == unwatched.size(); }))
      << watched_again(mark) << " of " << unwatched.size();

  for (const auto& path : unwatched) write_file(root + "/" + path + "/f", "x");
  EXPECT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
    for (const auto& path : unwatched)
      if (!appeared(rs, 1, path + "/f")) return false;
    return true;
  }));
}

TEST(Limits, RootOfTheFileSystemIsWatchedAsATree) { limited::run("RootOfTheFileSystemIsWatchedAsATree", 40, 128); }

// In a file system root of its own: a fresh tmpfs, seen through chroot.
TEST(InNamespace, RootOfTheFileSystemIsWatchedAsATree) {
  NEEDS_NAMESPACE();
  // Loaded first: the tmpfs hides whatever lay below /tmp, the build tree perhaps.
  Library::get();
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount("vigilet-test", "/tmp", "tmpfs", 0, "size=4m"), 0) << strerror(errno);
  const std::string top = "/tmp/root";
  std::vector<std::string> dirs = {"a", "a/b", "a/b/c", "many"};
  for (int i = 0; i < 60; ++i) dirs.push_back("many/" + folder(i));
  for (const auto& d : dirs) make_dirs(top + "/" + d);
  make_dirs(top + "/skip/x");
  // The process's own files stay in reach (the sanitizers read them at exit).
  make_dirs(top + "/proc");
  ASSERT_EQ(mount("/proc", (top + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << strerror(errno);
  ASSERT_EQ(chroot(top.c_str()), 0) << strerror(errno);
  ASSERT_EQ(chdir("/"), 0);

  Engine engine;
  engine.watch(1, "/", true, std::string("skip\0proc", 9));
  // More folders than watches: the walk went through the tree.
  ASSERT_GE(engine.wait_kind(1, WATCH_RESCAN), 0);
  engine.settle();
  auto lost = rescans(engine.records);
  auto watched = [&](const std::string& d) {
    for (const auto& [path, n] : lost)
      if (d == path || d.rfind(path + "/", 0) == 0) return false;
    return true;
  };
  std::vector<std::string> heard;
  for (const auto& d : dirs)
    if (watched(d)) heard.push_back(d + "/f");
  ASSERT_FALSE(heard.empty());
  write_file("/skip/x/g", "x");
  for (const auto& f : heard) write_file("/" + f, "x");
  write_file("/top", "x");
  EXPECT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
    for (const auto& f : heard)
      if (!appeared(rs, 1, f)) return false;
    return appeared(rs, 1, "top");
  })) << heard.size() << " files";
  engine.settle();
  for (const auto& r : engine.records) EXPECT_NE(r.path.rfind("skip", 0), 0u) << r;
}

bool rescanned(const std::vector<Record>& rs, const std::string& path, size_t from = 0) {
  return rescans(rs, from).count(path) > 0;
}

bool ended(const std::vector<Record>& rs) { return count_kind(rs, WATCH_ENDED) > 0; }

// With watches only for the root itself, nothing above it is watched: the
// root's identity is checked on the timer until its ancestors get watches.
TEST(Limits, RootWhoseAncestorsHaveNoWatchIsCheckedOnTheTimer) {
  limited::run("RootWhoseAncestorsHaveNoWatchIsCheckedOnTheTimer", 1, 128);
}

TEST(InNamespace, RootWhoseAncestorsHaveNoWatchIsCheckedOnTheTimer) {
  NEEDS_NAMESPACE();
  {
    // The parent moved away: the root's path names nothing any more.
    TempDir dir;
    make_dirs(dir / "p/root");
    Engine engine;
    engine.watch(1, dir / "p/root");
    fs::rename(dir / "p", dir / "q");
    EXPECT_TRUE(engine.wait(ended)) << "parent moved away";
    // An ended watch runs on until unsubscribed, with whatever watch it holds.
    ASSERT_EQ(engine.lib.unsubscribe(engine.handle, 1), 0);
    ASSERT_GE(engine.wait_kind(1, WATCH_UNSUBSCRIBED), 0);
  }
  {
    // The parent moved away and a directory was made at the root's path.
    TempDir dir;
    std::string root = dir / "p/root";
    make_dirs(root);
    Engine engine;
    engine.watch(1, root);
    size_t mark = engine.records.size();
    fs::rename(dir / "p", dir / "q");
    make_dirs(root);
    ASSERT_TRUE(engine.wait([&](const std::vector<Record>& rs) { return rescanned(rs, "", mark); }))
        << "root's path made again";
    write_file(root + "/f", "x");
    write_file(dir / "q/root/old", "x");
    EXPECT_TRUE(engine.wait([](const std::vector<Record>& rs) { return appeared(rs, 1, "f"); }));
    engine.settle();
    EXPECT_FALSE(ended(engine.records));
    EXPECT_FALSE(appeared(engine.records, 1, "old"));
  }
}

// The paths that directories moved away from are bounded in number; what the
// bound forgets is rescanned, so the old entries of a directory made again at
// such a path are still told gone. The other directories have no watches, so
// the bound is reached with a few only.
TEST(Limits, VacatedPathsForgottenAtTheirBoundAreRescanned) {
  limited::run("VacatedPathsForgottenAtTheirBoundAreRescanned", 16, 128);
}

TEST(InNamespace, VacatedPathsForgottenAtTheirBoundAreRescanned) {
  NEEDS_NAMESPACE();
  constexpr int OTHERS = 16400;
  TempDir outside, dir;
  std::string root = dir / "root";
  make_dirs(root + "/D");
  write_file(root + "/D/old", "x");
  Engine engine;
  engine.watch(1, root);
  // The root, its ancestors and D.
  size_t watching = watches();
  for (int i = 0; i < OTHERS; ++i) ASSERT_EQ(mkdir((root + "/" + numbered("o", i)).c_str(), 0755), 0);
  write_file(root + "/made", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return appeared(rs, 1, "made"); }));
  size_t mark = engine.records.size();
  // Nothing is taken until D stands again, and it stands with a watch.
  fs::rename(root + "/D", outside / "D");
  for (int i = 0; i < OTHERS; ++i) fs::rename(root + "/" + numbered("o", i), outside / numbered("o", i));
  settle_until([&] { return watches() < watching; });
  ASSERT_LT(watches(), watching);
  make_dirs(root + "/D");
  write_file(root + "/moved", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return appeared(rs, 1, "moved"); }));
  engine.settle();
  bool told = rescanned(engine.records, "D", mark) || rescanned(engine.records, "", mark);
  for (size_t i = mark; i < engine.records.size(); ++i)
    told |= engine.records[i].kind == WATCH_REMOVED && engine.records[i].path == "D/old";
  EXPECT_TRUE(told) << "D/old is nowhere told gone";
}
}  // namespace

int main(int argc, char** argv) {
  host::limited::enter(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
