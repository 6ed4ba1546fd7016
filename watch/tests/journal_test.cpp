// The journal store, the tree comparison and the snapshot file parser.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "linux/journal.h"
#include "os.h"

namespace vigilet {
namespace {

using namespace layer;
namespace fs = std::filesystem;

struct Dir {
  std::string path;
  Dir() {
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
const auto* state_home = ::testing::AddGlobalTestEnvironment(new StateHome);

TEST(Differences, CompareTheRecordWithTheTreeNow) {
  const Entry file{"f", 1, 10, 5, 100, 100};
  const Entry dir{"d", 2, 20, 0, 100, 100};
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
  };
  for (const auto& c : cases) {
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
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = (*uuid)[i];
    EXPECT_TRUE(dash ? c == '-' : (isdigit(c) || (c >= 'A' && c <= 'F'))) << *uuid;
  }
  EXPECT_EQ(volume_uuid(tree.path + "/."), uuid);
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
    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    passwd* entry = getpwuid(getuid());
    std::string expected = entry && entry->pw_dir && entry->pw_dir[0] == '/'
                               ? std::string(entry->pw_dir) + "/.local/state/vigilet"
                               : std::string();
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
  for (size_t i = 0; i < ids.size(); ++i) {
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - 1000 + time_t(i), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(ids[i]).c_str(), times, 0), 0);
  }
  EXPECT_TRUE(replay(tree.path, {}, ids[0]).empty());
  uint64_t each = fs::file_size(path(ids[0]));
  auto lost = [&](uint64_t id) {
    auto events = replay(tree.path, {}, id);
    return events.size() == 1 && events[0].flags == MustScanSubDirs;
  };

  // Over the size bound the least recently used go first: ids[1] to ids[96].
  prune_store({each * 4, STORE_BOUNDS.unused_seconds});
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(fs::exists(path(ids[i])), i == 0 || i >= 97) << i;

  // Unused for longer than the age bound: gone whatever the size; the replay
  // above used ids[0] just now.
  prune_store({STORE_BOUNDS.bytes, 500});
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
    if (name[0] == '.' || std::stoull(name) < before) continue;
    for (const auto& event : replay(tree.path, {}, std::stoull(name)))
      ADD_FAILURE() << name << " did not read back: " << event.path << " " << event.flags;
  }
  auto next = next_event_id(uuid);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(next));
  EXPECT_EQ(record_tree(uuid, std::get<uint64_t>(next), tree.path), std::nullopt);
  EXPECT_EQ(volume_uuid(tree.path), uuid);
}

TEST(Store, ListsTheTreeWithoutExcludedSubtrees) {
  Dir tree;
  fs::create_directories(tree.path + "/a/skip/deep");
  std::ofstream(tree.path + "/a/f") << "1";
  std::ofstream(tree.path + "/a/skip/deep/g") << "1";
  fs::create_symlink("a", tree.path + "/link");
  std::vector<std::string> paths;
  for (const auto& e : list_tree(tree.path, {"a/skip"})) paths.push_back(e.path + ":" + std::to_string(e.type));
  EXPECT_EQ(paths, (std::vector<std::string>{"a:2", "a/f:1", "link:3"}));
}

}  // namespace
}  // namespace vigilet
