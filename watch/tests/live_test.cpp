// Live watches on real trees in temporary folders, through dlopen.
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <set>
#include <sstream>

#include "host.h"

// Runs the watch library against real folders: a test builds a tree, starts a watch through
// Engine, changes the tree and waits until the collected records hold what it expects. Where
// something must not be reported, the test first lets the engine settle and then looks through the
// records. Simple cases compare sets of records, while harder ones replay them into a View and
// compare that with a listing of the disk. The binary also serves as its own helper process for
// the overflow test, which needs a host it can stop.
extern char** environ;

namespace {

using namespace host;
namespace fs = std::filesystem;

// Mounts below a watched root are tried in a mount namespace of this process,
// made before any thread exists; where that is refused the mount test skips.
bool private_mounts = false;
// The second call depends on the first: if unshare is refused, the mount call is skipped, since it
// would otherwise change the propagation of the machine's own mounts. MS_PRIVATE on the whole tree
// keeps the mounts made by the test from spreading back out of the new namespace.
struct Setup : StateHome {
  void SetUp() override {
    StateHome::SetUp();
    private_mounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
};
// SetUp runs inside RUN_ALL_TESTS. The spawned overflow host returns from main before that, so it
// makes no namespace of its own.
const auto* setup = ::testing::AddGlobalTestEnvironment(new Setup);

// These texts are compared whole with the extra field of a record, so a new wording in the library
// has to be repeated here.
constexpr const char* KERNEL_DROPPED = "the kernel dropped file system events";
constexpr const char* MOUNTED = "a volume was mounted or unmounted under this directory";
constexpr const char* ENDED = "the watched directory was deleted";

// The part of a change record that tests compare. The flag is 1 where a directory appeared. A
// removal is expected with 0 even for a directory, as in MovedOutTreeFallsSilent.
struct Want {
  uint8_t kind;
  uint8_t flag;
  std::string path;
  // Orders the set and also serves std::includes in holds, which needs both ranges sorted in the
  // same way.
  bool operator<(const Want& o) const { return std::tie(kind, flag, path) < std::tie(o.kind, o.flag, o.path); }
};

// Relies on the change kinds being numbered up to WATCH_REMOVED, with the other kinds above. Being
// a set, it folds repeated records into one, so a test about duplicates has to count for itself.
std::set<Want> seen(const std::vector<Record>& rs, uint32_t id) {
  std::set<Want> out;
  for (const auto& r : rs)
    if (r.id == id && r.kind <= WATCH_REMOVED) out.insert({r.kind, r.flag, r.path});
  return out;
}

// Tests for a subset: further records do not matter, and neither does the order of arrival. An
// unwanted record therefore needs a check of its own.
bool holds(const std::vector<Record>& rs, uint32_t id, const std::set<Want>& wanted) {
  auto got = seen(rs, id);
  return std::includes(got.begin(), got.end(), wanted.begin(), wanted.end());
}

std::string describe(const std::vector<Record>& rs) {
  std::ostringstream out;
  for (const auto& r : rs) out << r << "\n";
  return out.str();
}

std::string folder(int i) {
  char name[16];
  snprintf(name, sizeof name, "d%03d", i);
  return name;
}

using records::numbered;

TEST(Live, ChangesOfFilesAndDirectories) {
  // The files are written before the watch starts, so their creation is not among the expected
  // records. The wanted records must all come, while a path in never may have other records but no
  // Appeared one.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // present before the watch starts
    std::function<void(const TempDir&)> act;
    std::set<Want> wanted;
    std::set<std::string> never;  // paths with no Appeared record
  };
  const Case cases[] = {
      {"create", {}, [](const TempDir& d) { write_file(d / "n", "1"); }, {{WATCH_APPEARED, 0, "n"}}, {}},
      {"directory with content made at once",
       {},
       [](const TempDir& d) {
         // An inotify watch covers one directory, not its subtree. By the time d is watched, e and
         // f may already exist without an event, and they must be reported all the same.
         make_dirs(d / "d/e");
         write_file(d / "d/e/f", "1");
       },
       {{WATCH_APPEARED, 1, "d"}, {WATCH_APPEARED, 1, "d/e"}, {WATCH_APPEARED, 0, "d/e/f"}},
       {}},
      {"modify", {"m"}, [](const TempDir& d) { write_file(d / "m", "changed"); }, {{WATCH_MODIFIED, 0, "m"}}, {}},
      {"remove", {"r"}, [](const TempDir& d) { fs::remove(d / "r"); }, {{WATCH_REMOVED, 0, "r"}}, {}},
      {"rename",
       {"o"},
       [](const TempDir& d) { fs::rename(d / "o", d / "p"); },
       {{WATCH_REMOVED, 0, "o"}, {WATCH_APPEARED, 0, "p"}},
       {}},
      {"created and removed before a take",
       {},
       [](const TempDir& d) {
         // The file is gone before its creation can be reported, so the removal alone is expected.
         write_file(d / "b", "1");
         fs::remove(d / "b");
       },
       {{WATCH_REMOVED, 0, "b"}},
       {"b"}},
  };
  for (const auto& c : cases) {
    // Each case has a tree and an engine of its own, so id 1 can be used again and no record
    // carries over.
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "0");
    Engine engine;
    engine.watch(1, dir.path);
    c.act(dir);
    EXPECT_TRUE(engine.wait([&](const std::vector<Record>& rs) { return holds(rs, 1, c.wanted); }))
        << c.name << "\n" << describe(engine.records);
    for (const auto& r : engine.records) {
      if (r.kind > WATCH_REMOVED) continue;
      // A change record carries two 64-bit numbers in its extra field, at offsets 0 and 8, and the
      // first must not exceed the second.
      ASSERT_EQ(r.extra.size(), 16u) << c.name << " " << r;
      EXPECT_LE(records::u64(r.extra.data()), records::u64(r.extra.data() + 8)) << c.name;
      EXPECT_FALSE(r.kind == WATCH_APPEARED && c.never.count(r.path)) << c.name << " " << r;
    }
  }
}

TEST(Live, TreeMovedInIsReportedOnceWithoutExcludes) {
  TempDir outside, dir;
  make_dirs(outside / "t/a/b");
  make_dirs(outside / "t/skip/deep");
  for (auto f : {"t/f", "t/a/g", "t/a/b/h", "t/skip/i", "t/skip/deep/j"}) write_file(outside / f, "x");
  Engine engine;
  // The exclude is relative to the root and names a folder that does not exist yet when the watch
  // starts; it must still hold once the tree arrives. The length is passed because the string may
  // hold several excludes with NUL between them.
  engine.watch(1, dir.path, true, std::string("t/skip", 6));
  // The kernel tells only of t itself. Everything below has to come from a walk by the library.
  fs::rename(outside / "t", dir / "t");
  const std::set<Want> wanted = {{WATCH_APPEARED, 1, "t"},     {WATCH_APPEARED, 0, "t/f"},
                                 {WATCH_APPEARED, 1, "t/a"},   {WATCH_APPEARED, 0, "t/a/g"},
                                 {WATCH_APPEARED, 1, "t/a/b"}, {WATCH_APPEARED, 0, "t/a/b/h"}};
  ASSERT_TRUE(engine.wait([&](const std::vector<Record>& rs) { return holds(rs, 1, wanted); }))
      << describe(engine.records);
  engine.settle();
  // Counts per path, because the set used for waiting would hide a record that came twice, say
  // once from the walk and once from an event.
  std::map<std::string, int> count;
  for (const auto& r : engine.records)
    if (r.kind <= WATCH_REMOVED) ++count[r.path];
  for (const auto& [path, n] : count) {
    EXPECT_EQ(n, 1) << path;
    EXPECT_NE(path.rfind("t/skip", 0), 0u) << path;
  }
  // The moved-in tree is watched from now on.
  write_file(dir / "t/a/b/new", "x");
  // The size is taken before the wait begins, so only a record newer than those already held can
  // satisfy it.
  EXPECT_GE(engine.wait_kind(1, WATCH_APPEARED, engine.records.size()), 0);
  EXPECT_EQ(engine.records.back().path, "t/a/b/new");
}

// Every path below root, relative to it.
std::set<std::string> listing(const std::string& root) {
  // The iterator does not follow links to directories, and both files and directories are listed.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Whether rel lies in one of the excluded subtrees, by whole components.
bool excluded(const std::vector<std::string>& excludes, const std::string& rel) {
  for (const auto& e : excludes)
    if (rel == e || rel.rfind(e + "/", 0) == 0) return true;
  return false;
}

// Every path below root that a watch with these excludes keeps.
std::set<std::string> listing(const std::string& root, const std::vector<std::string>& excludes) {
  std::set<std::string> out;
  for (const auto& p : listing(root))
    if (!excluded(excludes, p)) out.insert(p);
  return out;
}

// What a host knows of the tree, kept from the records as a host keeps it: a
// removed directory takes what was below it along, a non-directory has
// nothing below it, and a Rescan reads the subtree again.
struct View {
  std::string root;
  std::set<std::string> paths;
  std::vector<std::string> excludes = {};
  // Index of the first record not yet looked at. It lets apply be called again and again on the
  // growing list, as a wait predicate does, without applying a record twice.
  size_t applied = 0;

  void erase_below(const std::string& top) {
    std::erase_if(paths, [&](const std::string& p) { return top.empty() || p == top || p.rfind(top + "/", 0) == 0; });
  }
  void apply(const std::vector<Record>& rs, uint32_t id) {
    for (; applied < rs.size(); ++applied) {
      const Record& r = rs[applied];
      if (r.id != id) continue;
      if (r.kind == WATCH_APPEARED) {
        if (!r.flag) erase_below(r.path);
        paths.insert(r.path);
      }
      if (r.kind == WATCH_REMOVED) erase_below(r.path);
      if (r.kind == WATCH_RESCAN) {
        erase_below(r.path);
        std::string top = r.path.empty() ? root : root + "/" + r.path;
        std::error_code ec;
        if (!r.path.empty() && fs::exists(top, ec)) paths.insert(r.path);
        if (fs::is_directory(top, ec))
          for (const auto& p : listing(top)) {
            std::string rel = r.path.empty() ? p : r.path + "/" + p;
            if (!excluded(excludes, rel)) paths.insert(rel);
          }
      }
    }
  }
};

// Waits until the host's view of the tree equals the tree. The marker's event
// comes after every event of what was done before it, so once it is heard a
// view that still differs can only be mended by Rescans to come.
void expect_view_matches(Engine& engine, View& view, const std::string& context) {
  static int markers = 0;
  std::string marker = numbered("marker-", ++markers);
  write_file(view.root + "/" + marker, "x");
  auto now = listing(view.root, view.excludes);
  EXPECT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
    view.apply(rs, 1);
    return view.paths.count(marker) && view.paths == now;
  })) << context << "\n" << describe(engine.records);
  view.apply(engine.records, 1);
  EXPECT_EQ(view.paths, now) << context;
}

TEST(Live, RenameStormEndsWithTheTreeUnderItsLastName) {
  TempDir dir;
  for (auto sub : {"d/s1/s2", "d/t"})
    make_dirs(dir / sub);
  for (int i = 0; i < 20; ++i)
    for (auto sub : {"d/", "d/s1/", "d/s1/s2/", "d/t/"}) write_file(dir / (sub + std::to_string(i)), "x");
  // Filled before the watch starts, because the records tell of changes only and not of what was
  // already there.
  View view{dir.path, listing(dir.path)};
  Engine engine;
  engine.watch(1, dir.path);
  // Even steps rename d to e and odd ones e to d. The count is odd, so the last step, i = 50,
  // leaves the tree at e.
  for (int i = 0; i < 51; ++i) fs::rename(dir / (i % 2 ? "e" : "d"), dir / (i % 2 ? "d" : "e"));
  // The moved tree is watched under its last name.
  write_file(dir / "e/s1/s2/new", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "e/s1/s2/new"}}); }))
      << describe(engine.records);
  engine.settle();
  // Which records a storm yields depends on timing, so only the final picture they give is
  // compared with the disk.
  view.apply(engine.records, 1);
  EXPECT_EQ(view.paths, listing(dir.path)) << describe(engine.records);
}

TEST(Live, MovedOutTreeFallsSilent) {
  TempDir outside, dir;
  make_dirs(dir / "s/t");
  Engine engine;
  engine.watch(1, dir.path);
  fs::rename(dir / "s", outside / "s");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_REMOVED, 0, "s"}}); }));
  engine.settle();
  // An inotify watch stays with the directory when it moves. Unless the library drops the watches
  // of s and s/t, this write would still be heard, under a name no longer in the tree.
  write_file(outside / "s/t/x", "x");
  EXPECT_TRUE(engine.settle().empty()) << describe(engine.records);
}

// A folder removed while something holds it open loses its watch only when
// it is closed, after a folder of the same name may have taken its place.
TEST(Live, FolderRemadeWhileHeldOpenStillLeavesWhenMovedOut) {
  TempDir outside, dir;
  make_dirs(dir / "d");
  Engine engine;
  engine.watch(1, dir.path);
  int held = open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  fs::remove(dir / "d");
  make_dirs(dir / "d");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 1, "d"}}); }))
      << describe(engine.records);
  close(held);
  // The first removal of d may already be in the list. Looking from here on accepts only the one
  // caused by the move.
  size_t mark = engine.records.size();
  fs::rename(dir / "d", outside / "d");
  ASSERT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
    for (size_t i = mark; i < rs.size(); ++i)
      if (rs[i].kind == WATCH_REMOVED && rs[i].path == "d") return true;
    return false;
  })) << describe(engine.records);
  write_file(outside / "d/x", "x");
  // Written after the file that must stay unheard, so the wait for it gives a wrong event for d/x
  // time to arrive as well.
  write_file(dir / "marker", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "marker"}}); }))
      << describe(engine.records);
  engine.settle();
  for (const auto& r : engine.records) EXPECT_NE(r.path, "d/x") << describe(engine.records);
}

TEST(Live, NonRecursiveScopeKeepsTheRootsEntries) {
  TempDir dir;
  make_dirs(dir / "s");
  Engine engine;
  // The trailing slash on the root must not show in the paths: the file is still expected as
  // "top".
  engine.watch(1, dir.path + "/", false);
  // Written before top, so its event would have come first if s were watched.
  write_file(dir / "s/deep", "x");
  write_file(dir / "top", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "top"}}); }));
  engine.settle();
  for (const auto& r : engine.records) EXPECT_NE(r.path, "s/deep");
}

TEST(Live, RootDeletedEndsThenSilence) {
  TempDir dir;
  std::string root = dir / "root";
  make_dirs(root + "/sub");
  write_file(root + "/sub/f", "x");
  Engine engine;
  engine.watch(1, root);
  fs::remove_all(root);
  long at = engine.wait_kind(1, WATCH_ENDED);
  ASSERT_GE(at, 0) << describe(engine.records);
  // The whole record is compared: no flag, an empty path for the root itself, and the reason as
  // text.
  EXPECT_EQ(engine.records[at], (Record{1, WATCH_ENDED, 0, "", ENDED}));
  engine.settle();
  // A new folder under the old name must not bring the ended watch back to life.
  make_dirs(root);
  write_file(root + "/again", "x");
  EXPECT_TRUE(engine.settle(std::chrono::milliseconds(500)).empty()) << describe(engine.records);
}

TEST(Live, RenameOfTheRootsParentEnds) {
  TempDir dir;
  make_dirs(dir / "p/root");
  Engine engine;
  engine.watch(1, dir / "p/root");
  // The kernel sends a directory no event of its own when its parent is renamed, so the library
  // has to notice this from further up the path.
  fs::rename(dir / "p", dir / "q");
  ASSERT_GE(engine.wait_kind(1, WATCH_ENDED), 0) << describe(engine.records);
  engine.settle();
  write_file(dir / "q/root/x", "x");
  EXPECT_TRUE(engine.settle(std::chrono::milliseconds(500)).empty()) << describe(engine.records);
}

bool rescanned(const std::vector<Record>& rs, const std::string& path) {
  for (const auto& r : rs)
    if (r.kind == WATCH_RESCAN && r.path == path) return true;
  return false;
}

// A directory under a name that the watch did not follow all along: the old
// entries are nowhere reported gone, so the host is told to read it again.
// (Back within one read of the kernel's events, a directory that left keeps
// its watch, which heard it all the while: then no Rescan is needed.)
TEST(Live, DirectoryNotFollowedUnderItsNameIsRescanned) {
  // Each act runs on the same starting tree, d/x and d/sub/y, and is judged by the View rather
  // than by fixed records, because timing decides which ones come.
  struct Case {
    const char* name;
    std::function<void(const TempDir& outside, const TempDir& dir)> act;
  };
  const Case cases[] = {
      {"moved away and made again",
       [](const TempDir& outside, const TempDir& dir) {
         fs::rename(dir / "d", outside / "d");
         make_dirs(dir / "d");
         write_file(dir / "d/z", "x");
       }},
      {"moved out, changed and moved back",
       [](const TempDir& outside, const TempDir& dir) {
         fs::rename(dir / "d", outside / "d");
         // Removed while outside the watched tree. If d/x stayed in the View after the move back,
         // the host would be left believing in a file that is gone.
         fs::remove(outside / "d/x");
         fs::rename(outside / "d", dir / "d");
       }},
  };
  for (const auto& c : cases) {
    TempDir outside, dir;
    make_dirs(dir / "d/sub");
    write_file(dir / "d/x", "x");
    write_file(dir / "d/sub/y", "x");
    View view{dir.path, listing(dir.path)};
    Engine engine;
    engine.watch(1, dir.path);
    c.act(outside, dir);
    auto now = listing(dir.path);
    EXPECT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
      // The predicate runs many times over the growing list; apply goes on from where it stopped.
      view.apply(rs, 1);
      return view.paths == now;
    })) << c.name << "\n" << describe(engine.records);
    engine.settle();
    // The View may have matched for a moment in between. Applying the late records and comparing
    // again shows that it stays right.
    view.apply(engine.records, 1);
    EXPECT_EQ(view.paths, now) << c.name << "\n" << describe(engine.records);
    // And the directory is watched from now on.
    write_file(dir / "d/later", "x");
    EXPECT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "d/later"}}); }))
        << c.name << "\n" << describe(engine.records);
  }
}

TEST(Live, RootReplacedInPlaceIsWatchedAnew) {
  TempDir dir;
  // Both folders lie in one TempDir, thus on one file system, as an exchange by rename requires.
  // The other folder is outside the watched root.
  std::string root = dir / "root", other = dir / "other";
  make_dirs(root);
  write_file(root + "/before", "x");
  make_dirs(other + "/sub");
  write_file(other + "/sub/f", "x");
  View view{root, listing(root)};
  Engine engine;
  engine.watch(1, root);
  // One atomic exchange: the root's name never stops naming a directory.
  ASSERT_EQ(renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0) << strerror(errno);
  // Appeared records for the new content are not enough. The old entry "before" left without a
  // removal, and only the Rescan of the root, with its empty path, tells the host to drop it.
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) {
    return holds(rs, 1, {{WATCH_APPEARED, 1, "sub"}, {WATCH_APPEARED, 0, "sub/f"}}) && rescanned(rs, "");
  })) << describe(engine.records);
  view.apply(engine.records, 1);
  EXPECT_EQ(view.paths, listing(root)) << describe(engine.records);
  // After the exchange this name leads to the directory first watched. A write here is heard only
  // if the old watch was kept by mistake.
  write_file(other + "/old", "x");
  write_file(root + "/sub/new", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "sub/new"}}); }))
      << describe(engine.records);
  engine.settle();
  for (const auto& r : engine.records) {
    EXPECT_NE(r.kind, WATCH_ENDED);
    EXPECT_NE(r.path, "old");
  }
}

TEST(Live, SecondSubscribeReplacesAndUnsubscribeSilences) {
  TempDir a, b;
  Engine engine;
  engine.watch(1, a.path);
  write_file(a / "before", "x");
  ASSERT_GE(engine.wait_kind(1, WATCH_APPEARED), 0);
  // Records from here on belong to the second subscription. The one for "before" is already behind
  // the mark.
  size_t mark = engine.records.size();
  ASSERT_EQ(engine.subscribe(1, b.path), 0);
  ASSERT_GE(engine.wait_kind(1, WATCH_SUBSCRIBED, mark), 0);
  // Written ahead of new-root, so once that one has arrived and the engine has settled, an event
  // from the old root would have shown.
  write_file(a / "old-root", "x");
  write_file(b / "new-root", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "new-root"}}); }));
  engine.settle();
  for (size_t i = mark; i < engine.records.size(); ++i) EXPECT_NE(engine.records[i].path, "old-root");

  ASSERT_EQ(engine.lib.unsubscribe(engine.handle, 1), 0);
  long at = engine.wait_kind(1, WATCH_UNSUBSCRIBED);
  ASSERT_GE(at, 0);
  write_file(b / "after", "x");
  engine.settle();
  // Starts at the confirmation itself, which therefore has to be the last kind of record under the
  // id.
  for (size_t i = size_t(at); i < engine.records.size(); ++i) EXPECT_EQ(engine.records[i].kind, WATCH_UNSUBSCRIBED);
}

TEST(Live, OtherRequestsUnderARunningId) {
  TempDir dir;
  Engine engine;
  engine.watch(1, dir.path);
  // A snapshot and a since under the id leave its watch alone.
  ASSERT_EQ(engine.snapshot(1, dir.path, dir / "snap"), 0);
  // The snapshot must be finished first, because the since request reads the file it writes.
  ASSERT_GE(engine.wait_kind(1, WATCH_SNAPSHOTTED), 0);
  ASSERT_EQ(engine.since(1, dir.path, dir / "snap"), 0);
  ASSERT_GE(engine.wait_kind(1, WATCH_REPLAYED), 0);
  // Created empty: one event, so nothing of it can trail into what follows.
  close(open((dir / "still").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  // Shows that the watch outlived both requests made under its id.
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "still"}}); }));
  engine.settle();
  // A failed subscribe keeps the running watch but records nothing more of it.
  size_t mark = engine.records.size();
  ASSERT_EQ(engine.subscribe(1, dir / "missing"), 0);
  ASSERT_GE(engine.wait_kind(1, WATCH_FAILED, mark), 0);
  write_file(dir / "unrecorded", "x");
  engine.settle();
  // Neither the unrecorded file nor anything else of the old watch may follow the failure.
  for (size_t i = mark; i < engine.records.size(); ++i) EXPECT_EQ(engine.records[i].kind, WATCH_FAILED);
  // The id is still known after the failed subscribe, so it can be ended in the regular way.
  ASSERT_EQ(engine.lib.unsubscribe(engine.handle, 1), 0);
  EXPECT_GE(engine.wait_kind(1, WATCH_UNSUBSCRIBED), 0);
}

// Directories made while a stream starts are heard while its walk runs; they
// are watched like any other once it runs.
TEST(Live, DirectoriesMadeWhileTheWatchStartsAreWatched) {
  TempDir dir;
  for (int i = 0; i < 400; ++i) make_dirs(dir / ("wide/" + folder(i) + "/deep"));
  Engine engine;
  std::atomic<bool> started{false};
  std::thread maker([&] {
    for (int i = 0; !started && i < 20000; ++i) {
      std::error_code ec;
      fs::create_directory(dir / numbered("new", i), ec);
    }
  });
  ASSERT_EQ(engine.subscribe(1, dir.path), 0);
  bool subscribed = engine.wait([](const std::vector<Record>& rs) {
    for (const auto& r : rs)
      if (r.kind == WATCH_SUBSCRIBED || r.kind == WATCH_FAILED) return true;
    return false;
  });
  started = true;
  maker.join();
  ASSERT_TRUE(subscribed) << "the start never finished";
  write_file(dir / "new0/later", "x");
  EXPECT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "new0/later"}}); }));
}

// A tree moved in and out faster than the reader can list it: whichever of
// its moves the listing overlapped, it ends up watched where it stays.
TEST(Live, TreeMovedInAndOutInAStormEndsWatchedInside) {
  constexpr int SUBDIRS = 50, TRIPS = 1000, TRIALS = 4;
  for (int trial = 0; trial < TRIALS; ++trial) {
    TempDir outside, dir;
    for (int i = 0; i < SUBDIRS; ++i) make_dirs(outside / ("t/" + folder(i)));
    View view{dir.path, listing(dir.path)};
    Engine engine;
    engine.watch(1, dir.path);
    const std::string out = outside / "t", in = dir / "t";
    for (int i = 0; i < TRIPS; ++i) {
      ASSERT_EQ(rename(out.c_str(), in.c_str()), 0) << strerror(errno);
      ASSERT_EQ(rename(in.c_str(), out.c_str()), 0) << strerror(errno);
    }
    ASSERT_EQ(rename(out.c_str(), in.c_str()), 0) << strerror(errno);
    expect_view_matches(engine, view, "after the storm, trial " + std::to_string(trial));
    for (int i = 0; i < SUBDIRS; ++i) write_file(in + "/" + folder(i) + "/f", "x");
    expect_view_matches(engine, view, "files made after the storm, trial " + std::to_string(trial));
    if (HasFailure()) return;
  }
}

// A removal stays told whatever passes through the path in between: the host
// takes only once a directory stands there again.
TEST(Live, NonDirectoryPassingThroughAVacatedPathKeepsTheRemoval) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> pass;
  };
  const Case cases[] = {
      {"file", [](const std::string& path) { write_file(path, "x"); }},
      {"symbolic link", [](const std::string& path) { fs::create_symlink("/nowhere", path); }},
  };
  for (const auto& c : cases) {
    TempDir outside, dir;
    make_dirs(dir / "D");
    write_file(dir / "D/old", "x");
    View view{dir.path, listing(dir.path)};
    Engine engine;
    engine.watch(1, dir.path);
    fs::rename(dir / "D", outside / "D");
    c.pass(dir / "D");
    fs::remove(dir / "D");
    make_dirs(dir / "D");
    expect_view_matches(engine, view, c.name);
  }
}

// Two directories swapped in one step: both paths are read again, and what
// happens in each later is told under its own path. The kernel tells of the
// two moves in the order of the call's arguments, whichever side the watch
// hears.
TEST(Live, ExchangedDirectoriesKeepTheirPaths) {
  struct Case {
    const char* name;
    const char* e;  // where E stands, relative to the temporary folder; the root is "w"
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"both in the tree", "w/E", "w/D", "w/E"},
      {"with one outside, named first", "E", "E", "w/D"},
      {"with one outside, named second", "E", "w/D", "E"},
      {"with an excluded one", "w/skip/E", "w/skip/E", "w/D"},
  };
  for (const auto& c : cases) {
    TempDir top;
    std::string root = top / "w";
    make_dirs(top / "w/D/d-sub");
    make_dirs(top / "w/skip");
    make_dirs(top / (std::string(c.e) + "/e-sub"));
    write_file(top / "w/D/d-old", "x");
    write_file(top / (std::string(c.e) + "/e-old"), "x");
    const std::vector<std::string> excludes = {"skip"};
    View view{root, listing(root, excludes), excludes};
    Engine engine;
    engine.watch(1, root, true, "skip");
    ASSERT_EQ(renameat2(AT_FDCWD, (top / c.first).c_str(), AT_FDCWD, (top / c.second).c_str(), RENAME_EXCHANGE), 0)
        << strerror(errno);
    expect_view_matches(engine, view, std::string(c.name) + ": exchanged");
    size_t mark = engine.records.size();
    for (const auto& entry : listing(root, excludes))
      if (fs::is_directory(root + "/" + entry)) write_file(root + "/" + entry + "/new", "x");
    expect_view_matches(engine, view, std::string(c.name) + ": made after the exchange");
    for (size_t i = mark; i < engine.records.size(); ++i)
      EXPECT_NE(engine.records[i].kind, WATCH_REMOVED) << c.name << " " << engine.records[i];
  }
}

// A rename that brings an excluded subtree into scope watches it.
TEST(Live, SubtreeRenamedOutOfAnExcludeIsWatched) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* later;  // a file made after the rename
  };
  const Case cases[] = {
      {"its parent renamed", "a", "c", "c/b/later"},
      {"itself renamed", "a/b", "c", "c/later"},
      {"its parent renamed to a deeper path", "a", "x/y", "x/y/b/s/later"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    make_dirs(dir / "a/b/s");
    make_dirs(dir / "x");
    write_file(dir / "a/b/f", "x");
    const std::vector<std::string> excludes = {"a/b"};
    View view{dir.path, listing(dir.path, excludes), excludes};
    Engine engine;
    engine.watch(1, dir.path, true, "a/b");
    fs::rename(dir / c.from, dir / c.to);
    expect_view_matches(engine, view, std::string(c.name) + ": renamed");
    write_file(dir / c.later, "x");
    expect_view_matches(engine, view, std::string(c.name) + ": made later");
  }
}

// A host that rebuilds the tree from the records keeps up with storms,
// exchanges, moves across an exclude and plain changes, mixed at random.
TEST(Live, HostRebuildingTheTreeFromTheRecordsKeepsUpWithChurn) {
  constexpr int ROUNDS = 10, STEPS = 60, CHECK_EVERY = 4;
  std::mt19937 random(20270103);
  for (int round = 0; round < ROUNDS; ++round) {
    TempDir outside, dir;
    const std::vector<std::string> excludes = {"x/skip"};
    for (auto d : {"a/s/t", "b/u", "x/skip/v", "x/w"}) make_dirs(dir / d);
    make_dirs(outside / "t/in/deep");
    for (auto f : {"a/f", "a/s/t/g", "b/u/h", "x/skip/v/i", "x/w/j"}) write_file(dir / f, "x");
    View view{dir.path, listing(dir.path, excludes), excludes};
    Engine engine;
    engine.watch(1, dir.path, true, "x/skip");
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const std::vector<std::string> names = {"a", "b", "c", "a/s", "b/u", "c/s", "x/w", "x/skip", "x/skip/v", "a/s/t"};
    for (int step = 0; step < STEPS; ++step) {
      std::string p = dir / pick(names), q = dir / pick(names);
      std::error_code ec;
      switch (random() % 7) {
        case 0:  // a storm in and out, ending inside or not
          for (int i = 0, trips = int(random() % 30); i < trips; ++i) {
            fs::rename(outside / "t", p, ec);
            fs::rename(p, outside / "t", ec);
          }
          if (random() % 2) fs::rename(outside / "t", p, ec);
          break;
        case 1:
          renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, q.c_str(), RENAME_EXCHANGE);
          break;
        case 2:
          fs::rename(p, q, ec);
          break;
        case 3:
          fs::create_directories(p + "/m/n", ec);
          write_file(p + "/m/n/k", "x");
          break;
        case 4:
          write_file(p + "/" + numbered("file", step), "x");
          break;
        case 5:
          fs::remove_all(q, ec);
          break;
        case 6:  // a file passes through a path a directory left
          fs::rename(p, outside / "gone", ec);
          if (!ec) {
            write_file(p, "x");
            fs::remove(p, ec);
            fs::create_directories(p, ec);
          }
          fs::remove_all(outside / "gone", ec);
          break;
      }
      if (!fs::exists(outside / "t")) make_dirs(outside / "t/in/deep");
      if (step % CHECK_EVERY == CHECK_EVERY - 1) {
        expect_view_matches(engine, view, "round " + std::to_string(round) + " step " + std::to_string(step));
        if (HasFailure()) return;
      }
    }
  }
}

bool rescanned_for_drops(const std::vector<Record>& rs) {
  // Both conditions are needed: an empty path means the whole root, and the text sets this rescan
  // apart from those with another cause.
  for (const auto& r : rs)
    if (r.kind == WATCH_RESCAN && r.path.empty() && r.extra == KERNEL_DROPPED) return true;
  return false;
}

// The host of the overflow test, in a process of its own: subscribes to ROOT,
// stops itself once subscribed and, continued, waits for the rescan of the
// root. Exits 0 when it came, 1 when it did not, 2 without a subscription.
int overflow_host(const char* root) {
  Engine engine;
  if (engine.handle == nullptr || engine.subscribe(1, root) != 0) return 2;
  bool subscribed = false;
  // Waits for either outcome, so a failed subscription ends the wait at once instead of running
  // into the deadline.
  engine.wait([&](const std::vector<Record>& rs) {
    for (const auto& r : rs)
      if (r.id == 1 && (r.kind == WATCH_SUBSCRIBED || r.kind == WATCH_FAILED)) {
        subscribed = r.kind == WATCH_SUBSCRIBED;
        return true;
      }
    return false;
  });
  if (!subscribed) return 2;
  // Stops the whole process, the library's threads included, so nothing reads the inotify queue
  // until the parent sends SIGCONT.
  raise(SIGSTOP);
  return engine.wait(rescanned_for_drops) ? 0 : 1;
}

TEST(Live, QueueOverflowRescansTheRoot) {
  TempDir dir;
  write_file(dir / "f0", "x");
  write_file(dir / "f1", "x");
  // Used as well when the limit cannot be read or parsed.
  long queue = 16384;
  if (FILE* limit = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(limit, "%ld", &queue) != 1) queue = 16384;
    fclose(limit);
  }
  // The stream's host is stopped while far more events than the kernel's
  // queue holds arrive, so none is read in time whatever the machine's speed.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const char* argv[] = {self.c_str(), "--overflow-host", dir.path.c_str(), nullptr};
  pid_t child;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  // WUNTRACED makes waitpid return when the child stops, not just when it ends. A host that gave
  // up with status 2 is caught by the next check.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
  // Alternating names keep the kernel from merging events.
  const std::string f[2] = {dir / "f0", dir / "f1"};
  // With a queue of 16384 this makes 49152 changes. The lowest bit of i picks the file and the
  // next one the mode: f0 and f1 get 0644, then both get 0600, so the mode really changes from one
  // round to the next.
  for (long i = 0; i < 3 * queue; ++i) chmod(f[i & 1].c_str(), (i & 2) ? 0600 : 0644);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  // Without WUNTRACED this time, so it waits for the end of the host and its verdict in the exit
  // status.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no rescan for the dropped events; 2: no subscription";
}

TEST(Live, MountBelowTheRootRescansIt) {
  if (!private_mounts) GTEST_SKIP() << "no private mount namespace here";
  TempDir dir;
  make_dirs(dir / "m");
  Engine engine;
  engine.watch(1, dir.path);
  // The mount hides the old content of m and raises no create or delete event in the watched tree,
  // so the host has to be told to read m again.
  ASSERT_EQ(mount("vigilet-test", (dir / "m").c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) {
    for (const auto& r : rs)
      if (r.kind == WATCH_RESCAN && r.path == "m" && r.extra == MOUNTED) return true;
    return false;
  })) << describe(engine.records);
  // The mounted file system is watched too.
  write_file(dir / "m/inside", "x");
  ASSERT_TRUE(engine.wait([](const std::vector<Record>& rs) { return holds(rs, 1, {{WATCH_APPEARED, 0, "m/inside"}}); }))
      << describe(engine.records);
  // The mount has already caused a Rescan of m; only one that comes after this point belongs to
  // the unmount.
  size_t mark = engine.records.size();
  // Unmounting fails with EBUSY while a file or directory in the volume is open, so success also
  // shows that the library keeps none open there.
  ASSERT_EQ(umount((dir / "m").c_str()), 0);
  ASSERT_TRUE(engine.wait([&](const std::vector<Record>& rs) {
    for (size_t i = mark; i < rs.size(); ++i)
      if (rs[i].kind == WATCH_RESCAN && rs[i].path == "m") return true;
    return false;
  })) << describe(engine.records);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before GoogleTest is set up, so the helper runs no tests and its return value becomes
  // the exit status the overflow test reads.
  if (argc == 3 && std::string(argv[1]) == "--overflow-host") return overflow_host(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
