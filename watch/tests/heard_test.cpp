// The stream callback fed synthetic flag arrays, in live and replay mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "os.h"
#include "records.h"
#include "shared.h"

namespace vigilet {
namespace {

using namespace layer;
using records::Record;

std::shared_ptr<Shared> make_shared_state() {
  Wake wake;
  EXPECT_EQ(Wake::create(wake), 0);
  return std::make_shared<Shared>(wake);
}

// Goes on until a take returns 0, which here means that nothing is queued or pending. No test
// record comes near the 65536 bytes of the buffer, so none is held back for lack of room.
std::vector<Record> take_all(Shared& shared, const Presence& presence) {
  std::vector<uint8_t> buffer(1 << 16);
  std::vector<Record> out;
  while (size_t n = shared.take(buffer.data(), buffer.size(), presence))
    for (auto& r : records::parse(buffer.data(), n)) out.push_back(r);
  return out;
}

// Records without their span, which the span check looks at apart.
std::vector<Record> strip_spans(std::vector<Record> rs) {
  // Kinds 1 to 3 are appeared, modified and removed, the live changes that carry a span of two
  // 8-byte times. Rescan (4) and ended (5) keep their extra, which holds a text to compare.
  for (auto& r : rs)
    if (r.kind <= 3) {
      EXPECT_EQ(r.extra.size(), 16u) << r;
      r.extra.clear();
    }
  return rs;
}

// Runs the live path from raw flags through the sink and the pending batch to the encoded records.
// Expected records read as id, kind, flag, path, extra, where flag 1 marks a directory.
TEST(Heard, LiveFlagsBecomeChangesAndDrops) {
  struct Case {
    const char* name;
    std::vector<RawEvent> events;
    std::map<std::string, int> present;  // the root /w is a directory unless said otherwise
    std::vector<Record> expected;
  };
  // 0xFF cannot occur in UTF-8. The last case expects it to arrive as U+FFFD, the three bytes EF
  // BF BD.
  const std::string tainted = std::string("/w/") + char(0xFF);
  // Three groups need care. Drops outside the root or in the excluded x turn into a rescan of the
  // root. RootChanged gives no change of its own but makes the take look at the root, which ends
  // the watch if it is gone. In the ordering case the drop comes in first, yet its record follows
  // the change, because fill writes drops after the entries.
  const Case cases[] = {
      {"created", {{"/w/a", ItemCreated | ItemIsFile}}, {{"/w/a", 1}}, {{1, 1, 0, "a", ""}}},
      {"created directory", {{"/w/d", ItemCreated | ItemIsDir}}, {{"/w/d", 2}}, {{1, 1, 1, "d", ""}}},
      {"created and removed", {{"/w/a", ItemCreated | ItemRemoved}}, {}, {{1, 3, 0, "a", ""}}},
      {"inode meta", {{"/w/a", ItemInodeMetaMod}}, {}, {{1, 2, 0, "a", ""}}},
      {"finder info", {{"/w/a", 0x2000}}, {}, {{1, 2, 0, "a", ""}}},
      {"owner", {{"/w/a", 0x4000}}, {}, {{1, 2, 0, "a", ""}}},
      {"xattr", {{"/w/a", 0x8000}}, {}, {{1, 2, 0, "a", ""}}},
      {"content", {{"/w/a", ItemModified}}, {}, {{1, 2, 0, "a", ""}}},
      {"removed", {{"/w/a", ItemRemoved}}, {{"/w/a", 1}}, {{1, 3, 0, "a", ""}}},
      {"renamed away", {{"/w/a", ItemRenamed}}, {}, {{1, 3, 0, "a", ""}}},
      {"renamed here", {{"/w/a", ItemRenamed}}, {{"/w/a", 1}}, {{1, 1, 0, "a", ""}}},
      {"removed and modified", {{"/w/a", ItemRemoved | ItemModified}}, {{"/w/a", 1}}, {{1, 2, 0, "a", ""}}},
      {"no change flag", {{"/w/a", ItemIsFile | 0x40000}}, {}, {}},
      {"two events coalesce", {{"/w/b", ItemCreated}, {"/w/b", ItemRemoved}}, {}, {{1, 3, 0, "b", ""}}},
      {"user dropped wins",
       {{"/w/s", MustScanSubDirs | UserDropped | KernelDropped}},
       {},
       {{1, 4, 0, "s", USER_DROPPED_TEXT}}},
      {"kernel dropped", {{"/w/s", MustScanSubDirs | KernelDropped}}, {}, {{1, 4, 0, "s", KERNEL_DROPPED_TEXT}}},
      {"queue overflow on the root", {{"/w", MustScanSubDirs | KernelDropped}}, {}, {{1, 4, 0, "", KERNEL_DROPPED_TEXT}}},
      {"coalesced", {{"/w/s", MustScanSubDirs}}, {}, {{1, 4, 0, "s", COALESCED_TEXT}}},
      {"scan and mount keep the first reason", {{"/w/s", MustScanSubDirs | Mount}}, {}, {{1, 4, 0, "s", COALESCED_TEXT}}},
      {"unmount", {{"/w/s", Unmount}}, {}, {{1, 4, 0, "s", MOUNT_TEXT}}},
      {"drop outside the root", {{"/elsewhere/a", MustScanSubDirs}}, {}, {{1, 4, 0, "", COALESCED_TEXT}}},
      {"drop in an excluded subtree", {{"/w/x/y", MustScanSubDirs}}, {}, {{1, 4, 0, "", COALESCED_TEXT}}},
      {"excluded change", {{"/w/x/y", ItemCreated}}, {{"/w/x/y", 1}}, {}},
      {"root changed, root there", {{"/w", RootChanged}}, {}, {}},
      {"root changed, root gone", {{"/w", RootChanged}}, {{"/w", 0}}, {{1, 5, 0, "", ENDED_TEXT}}},
      {"change, rescan, end in that order",
       {{"/w", MustScanSubDirs}, {"/w/a", ItemModified}},
       {{"/w", 0}},
       {{1, 2, 0, "a", ""}, {1, 4, 0, "", COALESCED_TEXT}, {1, 5, 0, "", ENDED_TEXT}}},
      {"invalid UTF-8", {{tainted, ItemModified}}, {}, {{1, 2, 0, "\xEF\xBF\xBD", ""}}},
  };
  for (const auto& c : cases) {
    // A new state for each case, so neither pending changes nor an ended watch carry over.
    auto shared = make_shared_state();
    Handler handler;
    handler.sink = shared->open(1, std::make_shared<const Scope>("/w", true, std::vector<std::string>{"x"}));
    heard(handler, c.events);
    // Paths the case does not list are absent, except the root, which must count as a directory or
    // the watch would end with an extra record.
    auto presence = [&](const std::string& path) {
      auto it = c.present.find(path);
      if (it != c.present.end()) return it->second;
      return path == "/w" ? 2 : 0;
    };
    EXPECT_EQ(strip_spans(take_all(*shared, presence)), c.expected) << c.name;
  }
}

// Two callbacks before one take fall into one batch, so both records must carry the same span.
TEST(Heard, SpanCoversTheGatheredCallbacks) {
  auto shared = make_shared_state();
  Handler handler;
  handler.sink = shared->open(3, std::make_shared<const Scope>("/w", true, std::vector<std::string>{}));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Cut to milliseconds in the same way as the span's own clock, so rounding cannot put the first
  // time below this one.
  uint64_t before = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
  heard(handler, {{"/w/a", ItemModified}});
  heard(handler, {{"/w/b", ItemModified}});
  // Answering 2 for everything keeps the root alive. The entries are purely modified and resolve
  // without a lookup.
  auto rs = take_all(*shared, [](const std::string&) { return 2; });
  ASSERT_EQ(rs.size(), 2u);
  for (const auto& r : rs) {
    ASSERT_EQ(r.extra.size(), 16u);
    uint64_t first = records::u64(r.extra.data()), last = records::u64(r.extra.data() + 8);
    EXPECT_GE(first, before);
    EXPECT_LE(first, last);
    // A minute leaves room for a slow machine and still catches a time in a finer unit.
    EXPECT_LT(last, before + 60000);
  }
  EXPECT_EQ(rs[0].extra, rs[1].extra);
}

struct Tree {
  std::string root;
  Tree() {
    std::string pattern = std::filesystem::temp_directory_path() / "vigilet-heard.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable string and not a
    // literal.
    root = mkdtemp(pattern.data());
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

// A directory moved into the tree brings one event for itself and none for its contents, so heard
// has to list them. m/skip is excluded and must be missing with all below it; without recursion
// only the directory itself is reported.
TEST(Heard, MovedInDirectoryIsListedOnceWithoutExcludes) {
  Tree tree;
  for (auto dir : {"/m/a/b", "/m/skip/deep", "/m/c"}) std::filesystem::create_directories(tree.root + dir);
  for (auto file : {"/m/f", "/m/a/g", "/m/a/b/h", "/m/skip/deep/i", "/m/c/j"}) std::ofstream(tree.root + file) << "x";
  for (bool recursive : {true, false}) {
    auto shared = make_shared_state();
    Handler handler;
    handler.sink =
        shared->open(2, std::make_shared<const Scope>(tree.root, recursive, std::vector<std::string>{"m/skip"}));
    heard(handler, {{tree.root + "/m", ItemRenamed | ItemIsDir}});
    // A multiset, because a set would hide an entry that was listed twice.
    std::multiset<std::string> appeared;
    for (const auto& r : take_all(*shared, presence)) {
      EXPECT_EQ(r.kind, 1) << r;
      // The slash marks records flagged as directories, so a wrong flag fails the comparison too.
      appeared.insert(r.path + (r.flag ? "/" : ""));
    }
    if (recursive)
      EXPECT_EQ(appeared, (std::multiset<std::string>{"m/", "m/f", "m/a/", "m/a/g", "m/a/b/", "m/a/b/h", "m/c/",
                                                      "m/c/j"}));
    else
      EXPECT_EQ(appeared, (std::multiset<std::string>{"m/"}));
  }
}

// Renamed back and forth within one group, a directory is listed once, where it
// stays: after its last rename.
TEST(Heard, DirectoryRenamedBackAndForthIsListedAtItsLastRename) {
  Tree tree;
  std::filesystem::create_directories(tree.root + "/m/sub");
  std::ofstream(tree.root + "/m/sub/f") << "x";
  std::ofstream(tree.root + "/x") << "x";
  auto shared = make_shared_state();
  Handler handler;
  handler.sink = shared->open(4, std::make_shared<const Scope>(tree.root, true, std::vector<std::string>{}));
  std::vector<RawEvent> events;
  // The hundred renames merge into two entries, m and then n, placed by their first event. At the
  // end only m exists on disk.
  for (int i = 0; i < 50; ++i) {
    events.push_back({tree.root + "/m", ItemRenamed | ItemIsDir});
    events.push_back({tree.root + "/n", ItemRenamed | ItemIsDir});
  }
  events.push_back({tree.root + "/x", ItemCreated | ItemIsFile});
  // This last rename of m comes after x, so the contents of m must be listed after x. Listed at
  // the first rename, m/sub would come before it.
  events.push_back({tree.root + "/m", ItemRenamed | ItemIsDir});
  heard(handler, events);
  std::vector<std::string> order;
  for (const auto& r : strip_spans(take_all(*shared, presence))) order.push_back(std::to_string(r.kind) + " " + r.path);
  // m keeps its early place and appears, n is gone and counts as removed, x follows, and the
  // contents of m close the list.
  EXPECT_EQ(order, (std::vector<std::string>{"1 m", "3 n", "1 x", "1 m/sub", "1 m/sub/f"}));
}

TEST(Heard, ReplayStopsAtHistoryDone) {
  auto history = std::make_shared<History>();
  Handler handler;
  // Replay mode sets a scope and a history in place of a sink, and the changes collect in the
  // history's own batch.
  handler.scope = std::make_shared<const Scope>("/w", true, std::vector<std::string>{});
  handler.history = history;
  // The event after HistoryDone is no longer part of the replay, so b must not reach the batch.
  heard(handler, {{"/w/a", ItemCreated}, {"/w", HistoryDone}, {"/w/b", ItemCreated}});
  EXPECT_TRUE(history->done);
  EXPECT_FALSE(history->lost);
  auto changes = std::move(history->batch).resolve(*handler.scope, [](const std::string&) { return 1; });
  EXPECT_EQ(changes, (std::vector<Change>{{Change::Appeared, "a", false}}));
}

// Some flags mean that the history has a gap, and the replay must then record a reason. Where
// several are set, a drop or scan text wins over the journal text, and a user drop over a kernel
// drop.
TEST(Heard, ReplayLosesHistoryOnTheLostFlags) {
  struct Case {
    uint32_t flags;
    const char* lost;
    bool change_kept;
  };
  // KernelDropped with ItemCreated still keeps the change, while RootChanged with ItemCreated does
  // not.
  const Case cases[] = {
      {MustScanSubDirs, COALESCED_TEXT, false},
      {UserDropped, USER_DROPPED_TEXT, false},
      {KernelDropped, KERNEL_DROPPED_TEXT, false},
      {UserDropped | KernelDropped, USER_DROPPED_TEXT, false},
      {EventIdsWrapped, JOURNAL_CHANGED_TEXT, false},
      {RootChanged, JOURNAL_CHANGED_TEXT, false},
      {Mount, JOURNAL_CHANGED_TEXT, false},
      {Unmount, JOURNAL_CHANGED_TEXT, false},
      {MustScanSubDirs | RootChanged, COALESCED_TEXT, false},
      {KernelDropped | ItemCreated, KERNEL_DROPPED_TEXT, true},
      {RootChanged | ItemCreated, JOURNAL_CHANGED_TEXT, false},
      {ItemCreated, nullptr, true},
  };
  for (const auto& c : cases) {
    auto history = std::make_shared<History>();
    Handler handler;
    handler.scope = std::make_shared<const Scope>("/w", true, std::vector<std::string>{});
    handler.history = history;
    // The second event also loses history, with a different reason in most cases, so a first
    // reason that gets overwritten shows up. It has no change flag and adds nothing to the batch.
    heard(handler, {{"/w/a", c.flags}, {"/w/b", MustScanSubDirs | UserDropped}});
    ASSERT_TRUE(history->lost.has_value()) << c.flags;
    // With ItemCreated alone the first event loses nothing. The loss then comes from the second
    // event, and its text is left unchecked.
    if (c.lost) {
      EXPECT_EQ(*history->lost, c.lost) << c.flags;
    }
    EXPECT_EQ(history->batch.size(), c.change_kept ? 1u : 0u) << c.flags;
  }
}

}  // namespace
}  // namespace vigilet
