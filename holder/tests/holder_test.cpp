// The holder's policy driven by a fake platform: a manual clock, timers that
// fire when the test says so, children that exit when the test says so, and
// real socket pairs as channels.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "policy_fixture.h"

namespace {

using frames::Frame;

// Builds a request whose body is just a key after the operation byte and the id. Operations with
// further fields chain those onto Frame where they are needed.
std::string key_request(std::uint8_t op, std::uint32_t id, const std::string& key) {
  return Frame(op, id).bytes(key).finish();
}

// The held record keeps the holder alive through eight quick exits. The first exit restarts the
// logic at once and the other seven each go through the restart timer, which gives seven delays
// and, with the initial start, nine started logics.
TEST(Supervision, BackOffWhileExecutionsAreHeld) {
  Fixture f;
  f.hold("k", 100);
  f.holder.start();
  for (int i = 0; i < 8; ++i) {
    // A run of 50 ms is short enough to count as a quick failure, so the failures add up instead
    // of starting a new series.
    f.platform.clock += 50;
    f.logic_exits(Exit::with_code(1));
    // After the first exit the next logic is already attached, so no timer is fired in that round.
    // In later rounds the channel stays none until the timer fires.
    if (f.holder.channel() == Holder::Channel::none) {
      // The restart timer firing while a logic runs does nothing; fired now it starts one.
      f.fire(event::restart);
    }
    ASSERT_EQ(f.holder.channel(), Holder::Channel::attached) << i;
  }
  // The delay doubles from 250 and stops at 8000: five doublings reach the limit, and the seventh
  // delay repeats it.
  EXPECT_EQ(f.restart_delays(), (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 8000}));
  EXPECT_EQ(f.platform.started.size(), 9u);
  EXPECT_FALSE(f.holder.finished());
}

// Two ways to end a series of failures: a run of at least healthy_run_ms, or a ready request
// (operation 7) however short the run. In the ready round nothing is held at the first exit, so
// the restart there also shows that a logic that was ready does not take the holder down with it.
TEST(Supervision, HealthyOrReadyRunsRestartAtOnceThenBackOffFrom250) {
  for (bool by_ready : {false, true}) {
    Fixture f;
    f.holder.start();
    f.greeting();
    if (by_ready) {
      f.request(Frame(7, 1).finish());
      EXPECT_EQ(f.reply().kind(), frames::done_kind);
    } else {
      f.hold("k", 100);
      f.platform.clock += Holder::healthy_run_ms;
    }
    f.logic_exits(Exit::with_code(0));
    EXPECT_EQ(f.holder.channel(), Holder::Channel::attached) << by_ready;
    // The counter stands at 1 after a good run, not 0. The exit counts as the first of a new
    // series, so the next quick exit is the second one and waits 250 ms instead of restarting at
    // once.
    EXPECT_EQ(f.holder.failures(), 1u);
    // The second logic sends no ready request, so something has to be held before it exits, or its
    // exit could end the holder instead of arming the timer.
    if (by_ready) f.hold("k", 100);
    f.platform.clock += 10;
    f.logic_exits(Exit::with_code(0));
    EXPECT_EQ(f.restart_delays(), std::vector<std::uint64_t>{250}) << by_ready;
  }
}

// With an empty table and no ready request the logic's exit becomes the holder's own status. Codes
// 1, 2, 3 and 75 pass through unchanged, while 0 is turned into 1, since a logic that leaves
// without a vacate request has not ended the holder in good order. A signal also gives 1, with a
// line naming it.
TEST(Supervision, LogicEndingWithNothingHeldEndsTheHolder) {
  struct Case { Exit exit; int status; const char* line; };
  for (const Case& c : {Case{Exit::with_code(3), 3, nullptr}, Case{Exit::with_code(0), 1, nullptr},
                        Case{Exit::with_code(1), 1, nullptr}, Case{Exit::with_code(2), 2, nullptr},
                        Case{Exit::with_code(75), 75, nullptr},
                        Case{Exit::with_signal("SIGSEGV"), 1, "custorel: the logic was ended by SIGSEGV"}}) {
    Fixture f;
    f.holder.start();
    f.platform.clock += 20000;  // a long run without ready still ends the holder
    f.logic_exits(c.exit);
    EXPECT_EQ(f.holder.end_check(), c.status);
    // The printed lines are compared for the signal case alone; the cases with an exit code leave
    // them unchecked.
    if (c.line) {
      EXPECT_EQ(f.platform.lines, std::vector<std::string>{c.line});
    }
  }
}

// Vacate is operation 6. It empties the table at once, but the holder's end status appears only
// after both the logic and the killed leader are gone.
TEST(Supervision, VacateKillsWorkThenLeaderAndEndsWithZero) {
  Fixture f;
  f.hold("a", 100);
  f.hold("b", 200);
  // Exit and usage together mark the leader of b as already reaped. Its pid 200 may belong to
  // another process by now, so it must not show up among the kills.
  f.holder.table().find("b")->exit = Exit::with_code(0);
  f.holder.table().find("b")->usage = Usage{};
  f.holder.start();
  f.greeting();
  f.request(Frame(6, 4).finish());
  EXPECT_EQ(f.reply().kind(), frames::done_kind);
  f.logic_exits(Exit::with_code(0));
  // The negative pid addresses the whole process group and comes first, then the leader itself.
  // Nothing is sent to 200.
  std::vector<std::pair<pid_t, int>> kills = {{-100, SIGKILL}, {100, SIGKILL}};
  EXPECT_EQ(f.platform.kills, kills);
  EXPECT_TRUE(f.holder.table().empty());
  // The killed leader is not reaped yet: the holder waits for it.
  EXPECT_EQ(f.holder.end_check(), std::nullopt);
  // The reap of the last killed leader is what completes the vacate, and it takes a child event
  // for the holder to collect it. The result is 0, unlike a logic that exits with 0 on its own.
  f.platform.exit_child(100, Exit::with_signal("SIGKILL"));
  f.holder.handle(event::word(event::child));
  EXPECT_EQ(f.holder.end_check(), 0);
}

// A logic that closes its channel without exiting gets a bounded time to leave. Frames sent before
// the close are still served in order, and the timer kills only if the logic is still there when
// it fires.
TEST(Supervision, ClosedChannelIsKilledWhenTheDepartureTimerFires) {
  Fixture f;
  f.holder.start();
  f.greeting();
  // Three requests, then a half-close: three replies in order, then departure.
  std::string three = Frame(12, 1).u64(7).finish() + Frame(12, 2).u64(7).finish() + Frame(12, 3).u64(8).finish();
  // The three frames go out in one write, so a single readable event has to serve all of them and
  // then notice the end of the stream.
  ASSERT_TRUE(wire::write_all(f.logic(), three));
  ::shutdown(f.logic(), SHUT_WR);
  f.readable();
  EXPECT_EQ(f.reply().id(), 1u);
  EXPECT_EQ(f.reply().id(), 2u);
  wire::Reply third = f.reply();
  EXPECT_EQ(third.id(), 3u);
  // The first request set the generation to 7 and the second named the same one. The third names 8
  // and is refused, which is why the generation still reads 7 at the end.
  EXPECT_EQ(third.refused_kind(), 11);
  EXPECT_EQ(third.refused_message(), "the holder already holds another generation");
  EXPECT_EQ(f.holder.channel(), Holder::Channel::departing);
  ASSERT_EQ(f.platform.armed.size(), 1u);
  EXPECT_EQ(f.platform.armed[0], std::make_pair(event::departure, std::uint64_t{10000}));
  pid_t logic = f.holder.logic_pid();
  f.fire(event::departure);
  EXPECT_EQ(f.platform.lines,
            std::vector<std::string>{"custorel: the logic closed its channel and did not exit within 10000 ms; it is ended"});
  // The pid is positive here: the logic process itself is killed, not a process group.
  EXPECT_EQ(f.platform.kills, (std::vector<std::pair<pid_t, int>>{{logic, SIGKILL}}));
  f.logic_exits(Exit::with_signal("SIGKILL"));
  // A late timer after the exit does nothing.
  f.fire(event::departure);
  EXPECT_EQ(f.platform.kills.size(), 1u);
  EXPECT_EQ(f.holder.generation(), 7u);
}

// Without a timer nothing would end a logic that closed its channel and stayed, so when arming
// fails the kill comes at once instead of after the waiting time.
TEST(Supervision, DepartureThatCannotBeBoundedKillsAtOnce) {
  Fixture f;
  f.holder.start();
  f.platform.arm_error = EBADF;
  // Closing the test's end of the socket pair makes the holder read an end of file on the next
  // readable event.
  f.platform.logic_ends.back().reset();
  f.holder.handle(event::word(event::readable, f.holder.channel_fd()));
  EXPECT_EQ(f.platform.lines, std::vector<std::string>{"custorel: the departure of the logic could not be bounded "
                                                       "(event queue: errno 9); it is ended now"});
  EXPECT_EQ(f.platform.kills.size(), 1u);
}

// A length of zero cannot come from an intact frame, so the position in the stream is lost and the
// channel is given up. A complete frame with a bad body is milder: it is refused and the channel
// stays, as MalformedFramesAreRefusedAndTheChannelStays shows.
TEST(Supervision, FramingErrorEndsTheLogic) {
  Fixture f;
  f.holder.start();
  f.greeting();
  // The explicit size is needed because a string built from the literal alone would stop at the
  // first zero byte and be empty.
  f.request(std::string("\0\0\0\0", 4));
  EXPECT_EQ(f.holder.channel(), Holder::Channel::departing);
  EXPECT_EQ(f.platform.lines,
            std::vector<std::string>{"custorel: the logic sent a frame of 0 bytes; the logic is ended so that the next one "
                                     "starts on a clean channel"});
}

// The hello frame tells how many held frames follow, so a new logic knows when it has the whole
// table. The records are added as b, ab, a, and must come out as a, ab, b: a key sorts before any
// longer key that begins with it.
TEST(Supervision, GreetingCarriesClaimAndHeldFramesInKeyOrder) {
  Fixture f;
  f.hold("b", 300);
  f.hold("ab", 200, true);
  f.hold("a", 100);
  f.holder.start();
  wire::Reply hello;
  ASSERT_TRUE(f.current().next(&hello));
  EXPECT_EQ(hello.kind(), frames::hello_kind);
  EXPECT_EQ(hello.u32(9), 3u);
  EXPECT_EQ(hello.fds.size(), 1u);
  std::vector<std::string> keys;
  std::vector<std::size_t> passed;
  for (int i = 0; i < 3; ++i) {
    wire::Reply held;
    ASSERT_TRUE(f.current().next(&held));
    // A body starts with one byte of kind and four bytes of id. The key's length is therefore at
    // offset 5 and its bytes start at offset 9.
    keys.push_back(held.body.substr(9, held.u32(5)));
    passed.push_back(held.fds.size());
    // The descriptors arrived over the socket as new ones owned by this process, so the test
    // closes them itself.
    for (int fd : held.fds) ::close(fd);
  }
  for (int fd : hello.fds) ::close(fd);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  // The record held with the extra flag passes three descriptors, the other two pass two each. The
  // counts follow key order, which puts ab in the middle.
  EXPECT_EQ(passed, (std::vector<std::size_t>{2, 3, 2}));
}

// With signed bytes 0x80 is -128 and 0xff is -1, so both would sort ahead of 0x01. The keys are
// added in exactly the reverse of the expected order, so insertion order cannot pass either.
TEST(Supervision, HeldFramesFollowUnsignedByteOrderOfTheKeys) {
  Fixture f;
  for (const char* key : {"\xff", "\x80", "\x7f", "\x01"}) f.hold(key, 100);
  f.holder.start();
  EXPECT_EQ(f.reply().kind(), frames::hello_kind);
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) {
    wire::Reply held = f.reply();
    keys.push_back(held.body.substr(9, held.u32(5)));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"\x01", "\x7f", "\x80", "\xff"}));
}

// A failed start is fatal with nothing held. With a record held it counts as a quick failure, and
// the holder goes on trying.
TEST(Supervision, StartFailure) {
  Fixture f;
  f.platform.start_failure = "no logic program is named";
  f.holder.start();
  EXPECT_EQ(f.holder.end_check(), 1);
  EXPECT_EQ(f.platform.lines, std::vector<std::string>{"custorel: the logic would not start: no logic program is named"});

  Fixture held;
  held.hold("k", 1);
  held.platform.start_failure = "x";
  held.holder.start();  // first failure: again at once, by the restart timer
  // The delay is 0, but the retry still goes through the timer, so a failing start returns to the
  // event loop before the next attempt.
  EXPECT_EQ(held.restart_delays(), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(held.holder.end_check());
}

// Nine failed attempts give nine delays, starting with 0 for the first failure, then 250 doubling
// up to 8000. A start that works afterwards attaches a logic as usual.
TEST(Supervision, AStartThatKeepsFailingIsTriedAgainByTheRestartTimer) {
  Fixture f;
  f.hold("k", 100);
  f.platform.start_failure = "socketpair: errno 24";
  const std::string line = "custorel: the logic would not start: socketpair: errno 24";
  f.holder.start();
  // Each start and each timer makes one attempt, never more: a failed start
  // neither calls itself again nor starts another one at once.
  for (int attempt = 1; attempt <= 9; ++attempt) {
    ASSERT_EQ(f.platform.start_calls, attempt);
    EXPECT_EQ(f.platform.lines, std::vector<std::string>(static_cast<std::size_t>(attempt), line));
    EXPECT_EQ(f.holder.channel(), Holder::Channel::none);
    // The ninth timer is left unfired here. It is the one fired further down, once the start
    // failure has been cleared.
    if (attempt < 9) f.fire(event::restart);
  }
  EXPECT_EQ(f.restart_delays(), (std::vector<std::uint64_t>{0, 250, 500, 1000, 2000, 4000, 8000, 8000, 8000}));
  EXPECT_FALSE(f.holder.end_check());
  f.platform.start_failure.reset();
  f.fire(event::restart);
  EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
  f.greeting();
}

// A failed arm leaves no timer to bring the holder back. After a failed start it must not loop, so
// it waits for whatever event comes next; after a logic that ran and ended it can start the next
// one directly.
TEST(Supervision, ARestartTimerThatCannotBeArmed) {
  const std::string would_not = "custorel: the logic would not start: socketpair: errno 24";
  const std::string unarmed = "custorel: the restart timer could not be armed: event queue: errno 24";
  // After a failed start: one attempt, and the next event makes the next one.
  {
    Fixture f;
    f.hold("k", 100);
    f.platform.start_failure = "socketpair: errno 24";
    f.platform.arm_error = EMFILE;
    f.holder.start();
    EXPECT_EQ(f.platform.start_calls, 1);
    EXPECT_EQ(f.platform.lines, (std::vector<std::string>{would_not, unarmed}));
    // A child event has nothing to do with the restart; it merely wakes the holder, which then
    // makes the attempt that is due.
    f.holder.handle(event::word(event::child));
    EXPECT_EQ(f.platform.start_calls, 2);
    EXPECT_EQ(f.platform.lines, (std::vector<std::string>{would_not, unarmed, would_not, unarmed}));
    f.platform.arm_error = 0;
    f.holder.handle(event::word(event::child));
    EXPECT_EQ(f.platform.start_calls, 3);
    // Failures count even when their timer could not be armed. The first two would have waited 0
    // and 250 ms, so the third, the first with a working timer, waits 500.
    EXPECT_EQ(f.restart_delays(), std::vector<std::uint64_t>{500});
    f.platform.start_failure.reset();
    f.fire(event::restart);
    EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
    f.greeting();
    EXPECT_EQ(f.platform.lines, (std::vector<std::string>{would_not, unarmed, would_not, unarmed, would_not}));
  }
  // After a logic that ended: the next one starts at once.
  {
    Fixture f;
    f.hold("k", 100);
    f.holder.start();
    f.logic_exits(Exit::with_code(1));  // the first quick failure: at once
    // Arming breaks only after the first exit, whose restart needs no timer. The second exit would
    // wait 250 ms, fails to arm, and starts the third logic at once.
    f.platform.arm_error = EMFILE;
    f.logic_exits(Exit::with_code(1));
    EXPECT_EQ(f.platform.start_calls, 3);
    EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
    EXPECT_EQ(f.platform.lines, std::vector<std::string>{unarmed});
  }
}

// A new logic is told what is held when it is greeted, so a launch that has not settled yet holds
// the start back until it is known whether it belongs in the table.
TEST(Supervision, DeferredStartWaitsForLaunchesInFlight) {
  Fixture f;
  f.hold("k", 100);
  f.holder.start();
  f.holder.starting().emplace(40, Starting{});
  // A healthy run would otherwise be followed by a restart at once, so the launch in flight is the
  // one thing that can delay the start here.
  f.platform.clock += Holder::healthy_run_ms;
  f.logic_exits(Exit::with_code(1));
  EXPECT_TRUE(f.holder.deferred_start());
  EXPECT_EQ(f.platform.started.size(), 1u);
  // Clearing the map by hand runs none of the holder's code. The start is made when the next event
  // is handled.
  f.holder.starting().clear();
  f.holder.handle(event::word(event::child));
  EXPECT_EQ(f.platform.started.size(), 2u);
  EXPECT_FALSE(f.holder.deferred_start());
}

// A timer may fire after the thing it was armed for has gone. Each handler has to look at the
// present state first, or a stale departure would kill a healthy logic and a stale restart would
// start a second one.
TEST(Supervision, TimersFiringAfterTheirCauseIsGoneDoNothing) {
  Fixture f;
  f.holder.start();
  f.greeting();
  f.fire(event::restart);
  f.fire(event::preparation);
  f.fire(event::departure);
  EXPECT_EQ(f.platform.started.size(), 1u);
  EXPECT_TRUE(f.platform.kills.empty());
  EXPECT_TRUE(f.platform.lines.empty());
  EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
}

TEST(Supervision, FramesWithoutAnAttachedChannelAreDroppedWithTheirDescriptors) {
  Fixture f;
  f.holder.start();
  f.platform.logic_ends.back().reset();
  f.holder.handle(event::word(event::readable, f.holder.channel_fd()));
  ASSERT_EQ(f.holder.channel(), Holder::Channel::departing);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  sys::Handle handle = sys::share(sys::Fd(fds[0]));
  // The weak pointer watches the descriptor without keeping it open. The only strong reference is
  // moved into send, so expiry shows that the holder neither queued the frame nor kept its
  // descriptor.
  std::weak_ptr<sys::Fd> watch = handle;
  f.holder.send(frames::done(1), {std::move(handle)});
  EXPECT_TRUE(watch.expired());
}

TEST(Requests, MalformedFramesAreRefusedAndTheChannelStays) {
  Fixture f;
  f.holder.start();
  f.greeting();
  f.request(std::string("\x03\0\0\0\x06\x01\0", 7));  // a body of 3 bytes
  wire::Reply r = f.reply();
  // The body holds the operation and only two of the four id bytes, so there is no id to answer to
  // and the refusal carries 0.
  EXPECT_EQ(r.id(), 0u);
  EXPECT_EQ(r.refused_kind(), 7);
  EXPECT_EQ(r.refused_message(), "the frame ends inside a field");
  // This frame is complete apart from its unknown operation, so the refusal can name the request's
  // own id.
  f.request(Frame(15, 9).finish());
  r = f.reply();
  EXPECT_EQ(r.id(), 9u);
  EXPECT_EQ(r.refused_message(), "operation 15 is not one the holder serves");
  f.request(Frame(7, 10).finish());
  EXPECT_EQ(f.reply().kind(), frames::done_kind);
  EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
}

// One holder serves all the steps in turn, so their order matters: done must be reaped before the
// requests that are refused for that reason, and released only after them.
TEST(Requests, OnRecords) {
  Fixture f;
  f.hold("run", 100);
  f.hold("done", 200);
  f.hold("nopipe", 300);
  f.holder.start();
  f.greeting();
  struct Step {
    std::string frame;
    // One request can bring several replies; they are read in this order before the next request
    // is sent.
    std::vector<std::uint8_t> kinds;  // replies in order
    std::uint8_t refused = 0;
    std::string message = {};
  };
  const std::string reaped_msg = "the leader was reaped; its pid and work may name another process";
  std::vector<Step> steps = {
      {key_request(4, 1, "run"), {frames::refused_kind}, 4, "the leader has not exited"},
      {key_request(4, 2, "none"), {frames::refused_kind}, 2, "the holder holds no execution under this key"},
      {key_request(5, 3, "run"), {frames::refused_kind}, 4, "the leader must be reaped before the execution is released"},
      {key_request(5, 4, "none"), {frames::done_kind}},
      {key_request(3, 5, "nopipe"), {frames::refused_kind}, 5, "the child was given no input pipe"},
      {Frame(10, 6).bytes("nopipe").u8(2).finish(), {frames::done_kind}},
      {key_request(9, 7, "run"), {frames::done_kind}},
      // The exit is found by the reap itself: exited first, then reaped; again reaped alone.
      {key_request(4, 8, "done"), {frames::exited_kind, frames::reaped_kind}},
      {key_request(4, 9, "done"), {frames::reaped_kind}},
      {Frame(2, 10).bytes("done").u8(2).u8(3).finish(), {frames::refused_kind}, 3, reaped_msg},
      {Frame(8, 11).bytes("done").u8(1).bytes("SIGTERM").finish(), {frames::refused_kind}, 3, reaped_msg},
      {key_request(5, 12, "done"), {frames::done_kind}},
      {Frame(2, 13).bytes("run").u8(2).u8(2).finish(), {frames::done_kind}},
      {Frame(14, 14).finish(), {frames::refused_kind}, 7, "no bundle was prepared to be activated"},
  };
  // The first entry lets the holder see the exit of a leader that is still unreaped, the second
  // gives the reap something to collect. No child event is delivered, so it is the reap request
  // that discovers the exit.
  f.platform.exits[200] = Exit::with_code(4);
  f.platform.exit_child(200, Exit::with_code(4));
  for (const Step& step : steps) {
    f.request(step.frame);
    for (std::uint8_t kind : step.kinds) {
      wire::Reply r = f.reply();
      EXPECT_EQ(r.kind(), kind) << step.message;
      if (kind == frames::refused_kind) {
        EXPECT_EQ(r.refused_kind(), step.refused);
        EXPECT_EQ(r.refused_message(), step.message);
      }
    }
  }
  EXPECT_FALSE(f.holder.table().contains("done"));
  // The single signal comes from the accepted request on run. The two refused ones on done sent
  // nothing to 200, whose pid is no longer its own.
  EXPECT_EQ(f.platform.kills, (std::vector<std::pair<pid_t, int>>{{-100, SIGTERM}}));
}

// One child event finds both exits. b was held first, so replies in insertion order would fail.
TEST(Requests, LeaderExitsAreAnnouncedInKeyOrder) {
  Fixture f;
  f.hold("b", 200);
  f.hold("a", 100);
  f.holder.start();
  f.greeting();
  f.platform.exits[200] = Exit::with_code(0);
  f.platform.exits[100] = Exit::with_signal("SIGTERM");
  f.holder.handle(event::word(event::child));
  wire::Reply first = f.reply(), second = f.reply();
  EXPECT_EQ(first.kind(), frames::exited_kind);
  EXPECT_EQ(first.body.substr(9, 1), "a");
  EXPECT_EQ(second.body.substr(9, 1), "b");
  // The leader stays unreaped: no reap was asked for.
  EXPECT_TRUE(f.holder.table().find("a")->exit);
  EXPECT_FALSE(f.holder.table().find("a")->reaped());
}

// The smallest launch request these tests need: a fixed program and empty lists, with only the id
// and the key varying.
std::string launch_frame(std::uint32_t id, const std::string& key) {
  return Frame(1, id).bytes(key).bytes("/bin/true").texts({}).texts({}).u8(0).u8(2).u8(0).u8(0).finish();
}

// Follows one launch through the holder: refused if the key is held or already starting, otherwise
// kept in the starting map under its status channel's descriptor, and moved to the table when the
// channel reports that it started.
TEST(Launches, SettleOnReadinessIntoTheTable) {
  Fixture f;
  f.hold("taken", 100);
  f.holder.start();
  f.greeting();
  f.request(launch_frame(1, "taken"));
  wire::Reply r = f.reply();
  EXPECT_EQ(r.refused_kind(), 1);
  EXPECT_EQ(r.refused_message(), "the holder already holds an execution under this key");

  // Not settled at once: the launch waits in the starting map, and a second
  // launch of the same key is refused while it does.
  f.request(launch_frame(2, "new"));
  ASSERT_EQ(f.holder.starting().size(), 1u);
  int channel = f.holder.starting().begin()->first;
  f.request(launch_frame(3, "new"));
  r = f.reply();
  EXPECT_EQ(r.id(), 3u);
  EXPECT_EQ(r.refused_kind(), 1);
  // No settling result is scripted for this channel yet, so the event finds nothing decided and
  // the launch stays where it is.
  f.holder.handle(event::word(event::writable, channel));
  EXPECT_EQ(f.holder.starting().size(), 1u);

  f.platform.settles[channel].push_back(Settling{Settling::started, {}});
  // The program has already ended when the launch settles, which a very short program can do.
  f.platform.exits[f.holder.starting().begin()->second.record.child] = Exit::with_code(0);
  f.holder.handle(event::word(event::readable, channel));
  EXPECT_TRUE(f.holder.starting().empty());
  r = f.reply();
  EXPECT_EQ(r.kind(), frames::launched_kind);
  EXPECT_EQ(r.id(), 2u);
  Record* record = f.holder.table().find("new");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->exit, Exit::with_code(0));  // announced by the launched frame, no exited frame follows
  // Looking for exits again must not announce this one twice. An extra exited frame would arrive
  // ahead of the done reply and fail the check on its kind.
  f.holder.children();
  f.request(Frame(9, 4).bytes("new").finish());
  EXPECT_EQ(f.reply().kind(), frames::done_kind);
}

// The table is empty when the logic exits, yet the holder does not end: the launch in flight may
// still become a held execution. Once it settles, the new logic is started and learns of k from
// the greeting.
TEST(Launches, ALogicThatEndsDuringALaunchIsRestartedOnceItSettles) {
  Fixture f;
  f.holder.start();
  f.greeting();
  f.request(launch_frame(1, "k"));
  int channel = f.holder.starting().begin()->first;
  f.logic_exits(Exit::with_code(1));
  EXPECT_TRUE(f.holder.deferred_start());
  EXPECT_EQ(f.platform.started.size(), 1u);
  f.platform.settles[channel].push_back(Settling{Settling::started, {}});
  f.holder.handle(event::word(event::writable, channel));
  // The launched frame had no channel to go to; the new logic gets it held.
  EXPECT_EQ(f.platform.started.size(), 2u);
  EXPECT_EQ(f.reply().u32(9), 1u);
  wire::Reply held = f.reply();
  EXPECT_EQ(held.kind(), frames::held_kind);
  // The key field is a four byte length, lowest byte first, followed by the key: 1, then k.
  EXPECT_EQ(held.body.substr(5, 5), std::string("\x01\0\0\0k", 5));
}

TEST(Launches, ALogicSeenToExitDuringItsOwnFramesLeavesTheNextLogicAttached) {
  Fixture f;
  f.hold("held", 100);
  f.holder.start();
  f.greeting();
  // The logic sent a launch and went away; its exit is seen while the launch
  // is refused, and the next logic starts at once.
  f.platform.launch_failure = Failure{"the program path carries a NUL", FailureKind::invalid};
  // The exit is made ready without a child event, so the holder comes across it while it works on
  // the frames of that same logic.
  f.platform.exit_child(f.holder.logic_pid(), Exit::with_code(1));
  ASSERT_TRUE(wire::write_all(f.logic(), launch_frame(1, "k")));
  ::shutdown(f.logic(), SHUT_WR);
  f.holder.handle(event::word(event::readable, f.holder.channel_fd()));
  ASSERT_EQ(f.platform.started.size(), 2u);
  // The end of the old channel is no reason to let go of the new one.
  EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
  // An armed departure timer here would belong to the old channel and would later kill the new
  // logic.
  EXPECT_TRUE(f.platform.armed.empty());
  f.greeting();
}

// A child whose launch failed is killed but still has to be reaped. It has left both the starting
// map and the table by then, so the pending reap alone keeps the holder from ending.
TEST(Launches, AFailedSettleIsRefusedOnceTheKilledChildIsReaped) {
  Fixture f;
  f.holder.start();
  f.greeting();
  // The result is scripted before the request, under the number the fake gives its first launch
  // channel, so the launch fails while the request is still being served.
  f.platform.settles[500].push_back(Settling{Settling::failed, Failure{"terminal startup: x", FailureKind::not_found}});
  f.request(launch_frame(1, "k"));
  pid_t child = f.platform.next_pid - 1;
  EXPECT_EQ(f.platform.kills, (std::vector<std::pair<pid_t, int>>{{-child, SIGKILL}, {child, SIGKILL}}));
  EXPECT_TRUE(f.holder.starting().empty());
  EXPECT_TRUE(f.holder.table().empty());
  // The refusal waits for the reap, and so does a restart of the logic.
  f.logic_exits(Exit::with_code(1));
  EXPECT_TRUE(f.holder.deferred_start() || f.holder.finished());
  f.platform.exit_child(child, Exit::with_signal("SIGKILL"));
  f.holder.handle(event::word(event::child));
  // With the child reaped nothing is held or pending, so the failed logic now ends the holder.
  EXPECT_TRUE(f.holder.end_check());
}

// Same failure with the logic still attached: the refusal is held back until the child is gone,
// then sent under the launch's own id.
TEST(Launches, AFailedSettleIsAnsweredToTheLogicOnceTheKilledChildIsReaped) {
  Fixture f;
  f.holder.start();
  f.greeting();
  const std::string missing = "terminal startup: No such file or directory (os error 2)";
  f.platform.settles[500].push_back(Settling{Settling::failed, Failure{missing, FailureKind::not_found}});
  f.request(launch_frame(1, "k"));
  pid_t child = f.platform.next_pid - 1;
  wire::Reply none;
  EXPECT_FALSE(f.current().next(&none, 100)) << "answered before the reap";
  f.platform.exit_child(child, Exit::with_signal("SIGKILL"));
  f.holder.handle(event::word(event::child));
  wire::Reply r = f.reply();
  EXPECT_EQ(r.id(), 1u);
  // The kind follows the failure: not_found is sent as 12, where the invalid failure of the next
  // test is sent as 7.
  EXPECT_EQ(r.refused_kind(), 12);
  EXPECT_EQ(r.refused_message(), missing);
  // The failed launch holds nothing: its key can be launched again.
  f.request(launch_frame(2, "k"));
  EXPECT_EQ(f.holder.starting().size(), 1u);
}

// The three cases are no child left behind, a killed child that can be reaped at once, and one
// that exits later. Only the last delays the refusal until a child event.
TEST(Launches, APlatformFailureIsRefusedAtOnceOrAfterItsReap) {
  struct Case {
    pid_t killed;
    bool reaped_at_once;
  };
  for (Case c : {Case{-1, false}, Case{900, true}, Case{901, false}}) {
    Fixture f;
    f.holder.start();
    f.greeting();
    f.platform.launch_failure = Failure{"the program path carries a NUL", FailureKind::invalid};
    f.platform.launch_killed = c.killed;
    if (c.reaped_at_once) f.platform.exit_child(c.killed, Exit::with_signal("SIGKILL"));
    f.request(launch_frame(1, "k"));
    if (c.killed > 0 && !c.reaped_at_once) {
      wire::Reply none;
      EXPECT_FALSE(f.current().next(&none, 100));
      f.platform.exit_child(c.killed, Exit::with_signal("SIGKILL"));
      f.holder.handle(event::word(event::child));
    }
    wire::Reply r = f.reply();
    EXPECT_EQ(r.refused_kind(), 7);
    EXPECT_EQ(r.refused_message(), "the program path carries a NUL");
  }
}

}  // namespace
