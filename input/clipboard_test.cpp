/*
 * Runs the paste queue and the permission watch against fakes, with no desktop and no real
 * waiting. Fake is both pasteboard and scheduler, so one clock and one log put writes, keystrokes
 * and restores in a single order. Outcome collects the job results under their ids. The clipboard
 * tests queue pastes, move the clock across the 0.25 s window and compare contents, log and
 * results; the last test steps refresh() through changes of trust over FakeTap.
 */
#include "clipboard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "accessibility.h"

namespace tactilo {
namespace {

// A clipboard in memory and a clock that moves only when told.
struct Fake : Pasteboard, Scheduler {
  Snapshot content;
  uint64_t count = 0;
  bool refuseWrite = false, isTrusted = true, keystrokeFails = false, snapshotFails = false;
  double now = 0;
  // Keyed by due time, so begin() is the next task to run; tasks due at the same moment keep their
  // order of insertion.
  std::multimap<double, std::function<void()>> timers;
  std::vector<std::string> log;

  std::optional<Snapshot> snapshot() override {
    if (snapshotFails) return std::nullopt;
    return content;
  }
  // The old content goes and the count moves even when the write is refused, so a refused paste
  // leaves this clipboard empty.
  bool writeText(const std::string& text) override {
    content.clear();
    count++;
    if (refuseWrite) return false;
    content = {ClipData{"UTF8_STRING", "UTF8_STRING", 8, text}};
    log.push_back("write " + text);
    return true;
  }
  uint64_t changeCount() override { return count; }
  void restore(const Snapshot& saved) override {
    content = saved;
    count++;
    log.push_back("restore");
  }
  bool trusted() override { return isTrusted; }
  bool postPasteKeystroke() override {
    if (keystrokeFails) return false;
    log.push_back("keystroke at " + std::to_string(now));
    return true;
  }
  void after(double seconds, std::function<void()> task) override { timers.emplace(now + seconds, std::move(task)); }
  // Sets the clock to each task's due time before running it, so a paste started by a task is
  // stamped with that time and not with the end of the step. The task is moved out and erased
  // first because it may add timers; a new one that falls due within the same step also runs.
  void advance(double seconds) {
    double until = now + seconds;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto it = timers.begin();
      now = it->first;
      auto task = std::move(it->second);
      timers.erase(it);
      task();
    }
    now = until;
  }
  // Another client takes the clipboard.
  void copyByOther(const std::string& text) {
    content = {ClipData{"UTF8_STRING", "UTF8_STRING", 8, text}};
    count++;
  }
};

// The explicit length of 6 keeps the zero byte inside the data, which a plain C string would cut
// off after four bytes.
const Snapshot earlier{ClipData{"image/png", "image/png", 8, std::string("\x89PNG\0\1", 6)},
                       ClipData{"UTF8_STRING", "UTF8_STRING", 8, "before"}};

struct Outcome {
  std::vector<std::string> results;
  // The callback holds a pointer to this Outcome, which must therefore outlive the pastes it is
  // given to.
  Clipboard::Done done(const std::string& id) {
    return [this, id](std::optional<std::string> error) { results.push_back(id + ":" + error.value_or("ok")); };
  }
};

TEST(Clipboard, JobsRunInOrderOneWindowApart) {
  Fake fake;
  Clipboard clipboard(fake, fake);
  Outcome outcome;
  clipboard.paste("one", true, outcome.done("1"));
  clipboard.paste("two", true, outcome.done("2"));
  // The first job reports inside paste() itself; the second waits although its callback is ready,
  // because the window is still open.
  EXPECT_EQ(outcome.results, (std::vector<std::string>{"1:ok"}));
  EXPECT_FALSE(clipboard.idleNow());
  fake.advance(0.2499);
  EXPECT_EQ(outcome.results.size(), 1u);
  // The window closes at 0.25: the first job's restore runs, and the second job starts within the
  // same task, hence its keystroke at 0.250000.
  fake.advance(0.0001);
  EXPECT_EQ(outcome.results, (std::vector<std::string>{"1:ok", "2:ok"}));
  fake.advance(0.25);
  EXPECT_TRUE(clipboard.idleNow());
  EXPECT_EQ(fake.log, (std::vector<std::string>{"write one", "keystroke at 0.000000", "restore", "write two",
                                                "keystroke at 0.250000", "restore"}));
}

TEST(Clipboard, RestoreRule) {
  struct Case {
    const char* name;
    Snapshot before;
    bool restore;
    bool otherCopies;
    bool snapshotFails;
    Snapshot after;
  };
  const Snapshot text{ClipData{"UTF8_STRING", "UTF8_STRING", 8, "pasted"}};
  const Snapshot other{ClipData{"UTF8_STRING", "UTF8_STRING", 8, "copied"}};
  // The count decides the third case: the write makes it 1, the other client's copy makes it 2, so
  // the restore is skipped. The second and last cases differ in the snapshot: an empty one is put
  // back as empty, a missing one puts nothing back.
  const Case cases[] = {
      {"earlier content back", earlier, true, false, false, earlier},
      {"empty stays empty", {}, true, false, false, {}},
      {"a copy meanwhile is kept", earlier, true, true, false, other},
      {"no restore keeps the text", earlier, false, false, false, text},
      {"failed snapshot keeps the text", earlier, true, false, true, text},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.content = c.before;
    fake.snapshotFails = c.snapshotFails;
    Clipboard clipboard(fake, fake);
    Outcome outcome;
    clipboard.paste("pasted", c.restore, outcome.done("x"));
    // Checked before the clock moves: the text must be on the clipboard for as long as the target
    // may still read it.
    EXPECT_EQ(fake.content, text) << c.name;
    if (c.otherCopies) {
      // 0.1 s is inside the 0.25 s window, so the copy lands before the restore is decided.
      fake.advance(0.1);
      fake.copyByOther("copied");
    }
    fake.advance(1);
    EXPECT_EQ(fake.content, c.after) << c.name;
    EXPECT_EQ(outcome.results, (std::vector<std::string>{"x:ok"})) << c.name;
    EXPECT_TRUE(clipboard.idleNow()) << c.name;
  }
}

TEST(Clipboard, FailuresReleaseAtOnce) {
  struct Case {
    const char* name;
    bool refuseWrite, untrusted, keystrokeFails;
    const char* error;
    // Whether pasted text is still on the clipboard after the failure; only a refused write leaves
    // none.
    bool textStays;
  };
  const Case cases[] = {
      {"refused write", true, false, false, pasteError::notWritten, false},
      {"untrusted", false, true, false, pasteError::untrusted, true},
      {"no keystroke", false, false, true, pasteError::notPosted, true},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.content = earlier;
    fake.refuseWrite = c.refuseWrite;
    fake.isTrusted = !c.untrusted;
    fake.keystrokeFails = c.keystrokeFails;
    Clipboard clipboard(fake, fake);
    Outcome outcome;
    clipboard.paste("a", true, outcome.done("1"));
    // The first job has already failed and released the queue by now, so this one also runs to its
    // end inside the call.
    clipboard.paste("b", true, outcome.done("2"));
    // Both ran without waiting for a window; nothing was restored.
    std::string e = std::string(":") + c.error;
    EXPECT_EQ(outcome.results, (std::vector<std::string>{"1" + e, "2" + e})) << c.name;
    EXPECT_TRUE(clipboard.idleNow()) << c.name;
    EXPECT_TRUE(fake.timers.empty()) << c.name;
    // It is the second text that stays, since both jobs wrote and neither put the earlier content
    // back.
    if (c.textStays)
      EXPECT_EQ(fake.content, (Snapshot{ClipData{"UTF8_STRING", "UTF8_STRING", 8, "b"}})) << c.name;
    else
      EXPECT_TRUE(fake.content.empty()) << c.name;
  }
}

TEST(Clipboard, IdleRunsAfterTheLastRestore) {
  Fake fake;
  Clipboard clipboard(fake, fake);
  Outcome outcome;
  int calls = 0, replaced = 0;
  clipboard.paste("one", true, outcome.done("1"));
  clipboard.paste("two", true, outcome.done("2"));
  // Set while the first window is open; the next call replaces it, so it must never run.
  clipboard.setIdle([&] { replaced++; });
  clipboard.setIdle([&] {
    calls++;
    fake.log.push_back("idle");
  });
  fake.advance(0.25);
  // At 0.25 the first restore is followed straight away by the second paste, so the queue has not
  // drained yet.
  EXPECT_EQ(calls, 0);
  fake.advance(0.25);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(fake.log.back(), "idle");
  EXPECT_EQ(fake.log[fake.log.size() - 2], "restore");
  // The callback was used up when it ran; more time must not bring it back.
  fake.advance(1);
  EXPECT_EQ(calls, 1);
}

// The permission logic over a tap that starts only while allowed.
struct FakeTap : Tap {
  bool canStart = true, running = false;
  int stops = 0;
  // A running tap stays running even when canStart is false; only a stopped one needs permission
  // to start.
  bool start() override { return running = running || canStart; }
  void stop() override {
    running = false;
    stops++;
  }
  bool active() const override { return running; }
};

TEST(Accessibility, RefreshEmitsOnChangeOrRequest) {
  struct Step {
    bool trusted;
    bool canStart;
    bool announce;
    std::optional<AccessibilityData> emitted;
  };
  // The steps share one tap and one Accessibility, so each expectation depends on the state the
  // earlier steps left behind.
  const Step steps[] = {
      {true, true, true, std::nullopt},                     // the first refresh never emits
      {true, true, false, std::nullopt},                    // nothing changed
      {true, true, true, AccessibilityData{true, true}},    // asked
      {false, true, false, AccessibilityData{false, false}},  // trust lost stops the tap
      {false, true, false, std::nullopt},
      {true, false, false, AccessibilityData{true, false}},   // trusted, but no tap could be made
      {true, true, false, AccessibilityData{true, true}},     // tried again
  };
  FakeTap tap;
  bool trusted = false;
  std::vector<AccessibilityData> emitted;
  Accessibility accessibility([&] { return trusted; }, tap,
                              [&](const OutputMessage& m) { emitted.push_back(std::get<AccessibilityData>(m)); });
  for (size_t i = 0; i < std::size(steps); ++i) {
    emitted.clear();
    trusted = steps[i].trusted;
    tap.canStart = steps[i].canStart;
    auto now = accessibility.refresh(steps[i].announce);
    EXPECT_EQ(now.trusted, trusted) << i;
    EXPECT_EQ(now.tapActive, tap.running) << i;
    if (steps[i].emitted)
      EXPECT_EQ(emitted, std::vector<AccessibilityData>{*steps[i].emitted}) << i;
    else
      EXPECT_TRUE(emitted.empty()) << i;
  }
  // Two steps run without trust, but the second finds the tap already inactive and does not stop
  // it again.
  EXPECT_EQ(tap.stops, 1);
}

}  // namespace
}  // namespace tactilo
