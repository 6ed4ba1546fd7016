// The pending state, the record stream and the wake protocol.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "records.h"
#include "shared.h"

namespace vigilet {
namespace {

using records::Record;

// Wake has no destructor, so the fixture closes both pipe ends itself.
struct Fixture {
  Wake wake;
  std::shared_ptr<Shared> shared;
  Fixture() {
    EXPECT_EQ(Wake::create(wake), 0);
    shared = std::make_shared<Shared>(wake);
  }
  ~Fixture() {
    close(wake.read_end);
    close(wake.write_end);
  }
  // Wake bytes waiting in the pipe, read away.
  int wake_bytes() {
    int count = 0;
    pollfd p{wake.read_end, POLLIN, 0};
    // The read end blocks, so the zero-timeout poll must report data before each read; otherwise
    // an empty pipe would hang the test.
    while (poll(&p, 1, 0) > 0) {
      char byte;
      if (read(wake.read_end, &byte, 1) != 1) break;
      ++count;
    }
    return count;
  }
  // Drains until take returns 0. That also happens when the next record does not fit, so every
  // record in these tests has to stay below 64 KiB. A presence of 0 means the path is gone.
  std::vector<Record> take(const Presence& presence = [](const std::string&) { return 2; }) {
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<Record> out;
    while (size_t n = shared->take(buffer.data(), buffer.size(), presence))
      for (auto& r : records::parse(buffer.data(), n)) out.push_back(r);
    return out;
  }
};

ScopeRef scope_of(const char* root) { return std::make_shared<const Scope>(root, true, std::vector<std::string>{}); }

TEST(Shared, SubscribedRecordByteForByte) {
  Fixture f;
  // The four bytes of the id differ, so the expected array shows their little-endian order. The
  // other ten bytes are kind 6, the flag and two zero lengths.
  f.shared->note({Note::Subscribed, 0x01020304, {}, {}});
  uint8_t buffer[64];
  ASSERT_EQ(f.shared->take(buffer, sizeof buffer, [](const std::string&) { return 2; }), 14u);
  const uint8_t expected[14] = {0x04, 0x03, 0x02, 0x01, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 14), std::vector<uint8_t>(expected, expected + 14));
}

TEST(Shared, CapacityHandsOutWholeRecordsOnly) {
  Fixture f;
  // A 14-byte head plus 12 bytes of text.
  f.shared->note({Note::Failed, 1, "twelve bytes", {}});  // 26 bytes
  f.shared->note({Note::Unsubscribed, 2, {}, {}});        // 14 bytes
  auto presence = [](const std::string&) { return 2; };
  uint8_t buffer[64];
  EXPECT_EQ(f.shared->take(buffer, 0, presence), 0u);
  // One byte short: nothing is copied and the record stays first, so the next call with 26 gets it
  // whole.
  EXPECT_EQ(f.shared->take(buffer, 25, presence), 0u);
  EXPECT_EQ(f.shared->take(buffer, 26, presence), 26u);
  EXPECT_EQ(f.shared->take(buffer, 30, presence), 14u);
  EXPECT_EQ(f.shared->take(buffer, 64, presence), 0u);
  f.shared->note({Note::Snapshotted, 3, {}, {}});
  f.shared->note({Note::Snapshotted, 4, {}, {}});
  // Both 14-byte records fit, so one call returns them together.
  EXPECT_EQ(f.shared->take(buffer, 64, presence), 28u);
}

TEST(Shared, OneWakeBytePerDrainCycle) {
  Fixture f;
  Sink sink = f.shared->open(1, scope_of("/w"));
  f.shared->note({Note::Subscribed, 1, {}, {}});
  // The pipe already holds the byte of the Subscribed note, so neither this event nor the drop
  // adds another, though three records are waiting.
  sink.events({{"/w/a", MODIFIED}});
  sink.dropped("/w/a", "lost");
  EXPECT_EQ(f.wake_bytes(), 1);
  EXPECT_EQ(f.take().size(), 3u);
  // The take above emptied the pending state, so this event starts a new cycle and rings again.
  sink.events({{"/w/b", MODIFIED}});
  EXPECT_EQ(f.wake_bytes(), 1);
  f.take();
  f.shared->forget(1);
  sink.events({{"/w/c", MODIFIED}});
  EXPECT_EQ(f.wake_bytes(), 0) << "a forgotten watch wakes nobody";
  EXPECT_TRUE(f.take().empty());
}

TEST(Shared, NotesPrecedeWatchRecordsAndSinceEncodes) {
  Fixture f;
  Sink sink = f.shared->open(1, scope_of("/w"));
  sink.events({{"/w/a", MODIFIED}});
  // A list of changes becomes one record per change plus a closing kind 10 with flag 1, so these
  // two give three records. An empty list still gives the closing record, an undetermined result
  // gives kind 10 with flag 0, and an error gives kind 7 with its text as extra.
  SinceResult changes{SinceResult::Changes, {{Change::Appeared, "d", true}, {Change::Removed, "r"}}, {}};
  f.shared->note({Note::Since, 5, {}, changes});
  f.shared->note({Note::Since, 6, {}, {SinceResult::Undetermined, {}, {}}});
  f.shared->note({Note::Since, 7, {}, {SinceResult::Error, {}, "no"}});
  f.shared->note({Note::Since, 8, {}, {SinceResult::Changes, {}, {}}});
  auto rs = f.take();
  ASSERT_EQ(rs.size(), 7u);
  EXPECT_EQ(rs[0], (Record{5, 1, 1, "d", ""}));
  EXPECT_EQ(rs[1], (Record{5, 3, 0, "r", ""}));
  EXPECT_EQ(rs[2], (Record{5, 10, 1, "", ""}));
  EXPECT_EQ(rs[3], (Record{6, 10, 0, "", ""}));
  EXPECT_EQ(rs[4], (Record{7, 7, 0, "", "no"}));
  EXPECT_EQ(rs[5], (Record{8, 10, 1, "", ""}));
  // The watch event was queued before all the notes, yet comes out last.
  EXPECT_EQ(rs[6].kind, 2);
}

// A cycle of many changes is resolved and encoded as the host takes it: every
// record comes once, whole and in order, and a path is looked at only when the
// host's buffer reaches it.
TEST(Shared, LargeCycleIsEncodedAsItIsTaken) {
  Fixture f;
  const int n = 20000;
  Sink sink = f.shared->open(1, scope_of("/w"));
  std::vector<Event> events;
  for (int i = 0; i < n; ++i) events.push_back({records::numbered("/w/f", i), CREATED});
  sink.events(events);
  SinceResult since{SinceResult::Changes, {}, {}};
  for (int i = 0; i < n; ++i) since.changes.push_back({Change::Removed, records::numbered("s", i)});
  f.shared->note({Note::Since, 2, {}, since});
  int looked = 0;
  // Counts its calls through the comma operator, then answers 2 for the root and 1 for each file.
  auto presence = [&](const std::string& path) { return ++looked, path == "/w" ? 2 : 1; };
  // With 14 bytes of fixed parts per record, at most seven fit, so the first take ends far short
  // of the 20001 since records and cannot reach a watched path.
  uint8_t buffer[100];
  std::vector<Record> rs;
  size_t first = 0;
  while (size_t got = f.shared->take(buffer, sizeof buffer, presence)) {
    ASSERT_LE(got, sizeof buffer);
    for (auto& r : records::parse(buffer, got)) rs.push_back(r);
    // Runs after the first take only, as first is non-zero from then on.
    if (!first) {
      first = rs.size();
      EXPECT_EQ(looked, 0) << "the since changes come first";
    }
  }
  // 20000 removals, one closing replay record and 20000 live changes.
  ASSERT_EQ(rs.size(), size_t(2 * n + 1));
  for (int i = 0; i < n; ++i) ASSERT_EQ(rs[size_t(i)], (Record{2, 3, 0, records::numbered("s", i), ""}));
  EXPECT_EQ(rs[size_t(n)], (Record{2, 10, 1, "", ""}));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(rs[size_t(n + 1 + i)].path, records::numbered("f", i));
    ASSERT_EQ(rs[size_t(n + 1 + i)].kind, 1);
  }
  EXPECT_EQ(looked, n + 1) << "each path and the root once";
}

TEST(Shared, EndedWatchFallsSilent) {
  Fixture f;
  Sink sink = f.shared->open(1, scope_of("/w"));
  // The event names the root itself. Since presence then answers 0, the take yields a single Ended
  // record in place of the modification.
  sink.events({{"/w", MODIFIED}});
  auto gone = [](const std::string&) { return 0; };
  auto rs = f.take(gone);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0], (Record{1, 5, 0, "", ENDED_TEXT}));
  // Empties the pipe of the first event's byte, so that the count below can only come from the
  // later event.
  f.wake_bytes();
  sink.events({{"/w/a", MODIFIED}});
  EXPECT_EQ(f.wake_bytes(), 0);
  EXPECT_TRUE(f.take(gone).empty());
}

TEST(Shared, DisplacedStreamAddsNothingToTheNewWatch) {
  Fixture f;
  Sink old_sink = f.shared->open(1, scope_of("/old"));
  // Opening id 1 again displaces the first watch. Its sink can still be called, but what it
  // reports must not appear under the shared id.
  Sink new_sink = f.shared->open(1, scope_of("/new"));
  old_sink.events({{"/old/a", MODIFIED}});
  old_sink.dropped("/old/a", "lost");
  EXPECT_TRUE(f.take().empty());
  new_sink.events({{"/new/b", MODIFIED}});
  auto rs = f.take();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].path, "b");
}

TEST(Shared, EndOfAGatheredWatchLeavesItsSuccessorActive) {
  Fixture f;
  Sink old_sink = f.shared->open(1, scope_of("/old"));
  old_sink.events({{"/old", MODIFIED}});
  std::optional<Sink> new_sink;
  // The id is subscribed again while the take resolves the old watch.
  auto rs = f.take([&](const std::string& path) {
    // Reopens the id from inside the take, so take has to tolerate open being called by its
    // presence callback. The new_sink check makes this happen once.
    if (path == "/old" && !new_sink) new_sink = f.shared->open(1, scope_of("/new"));
    return path == "/old" ? 0 : 2;
  });
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].kind, 5);
  ASSERT_TRUE(new_sink);
  // The Ended record belonged to the old watch; the new one under the same id must still accept
  // events.
  new_sink->events({{"/new/b", MODIFIED}});
  rs = f.take();
  ASSERT_EQ(rs.size(), 1u);
  // The extra holds wall-clock times that the test cannot predict, so it is compared with itself.
  EXPECT_EQ(rs[0], (Record{1, 2, 0, "b", rs[0].extra}));
}

}  // namespace
}  // namespace vigilet
