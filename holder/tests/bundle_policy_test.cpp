// Bundles and hand-over as the holder's policy decides them, on the fake
// platform: prepare and its verifier, activation on the same image and on
// another one, the next bundle after status 75 and after repeated failures,
// the rollback, the seal and the turn back of a successor.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

#include "handover.h"
#include "policy_fixture.h"

namespace {

using frames::Frame;

// The bundle most tests prepare. Its part is also the key under which the fake platform looks up
// whether the image differs; a part without an entry there counts as the same image.
const Prepared next{"bin/holder", {"/next/logic", "--new"}};

// A prepare request is kind 13 with the part first and then the argument texts. The holder builds
// its Prepared from them, which is why tests can compare prepared() with BUNDLE directly.
std::string prepare(std::uint32_t id, const Prepared& bundle = next) {
  return Frame(13, id).bytes(bundle.part).texts(bundle.argv).finish();
}

// Kind 14 names no bundle: it activates whatever the last successful prepare left behind.
std::string activate(std::uint32_t id) { return Frame(14, id).finish(); }

// The table bytes a prepare or replace was handed, decoded.
std::variant<handover::Carried, std::string> decoded(const std::string& table) {
  return handover::decode({reinterpret_cast<const std::uint8_t*>(table.data()), table.size()});
}

// The id is checked along with the kind and the message, so an answer to another request cannot
// pass for this one.
void expect_refused(const wire::Reply& r, std::uint32_t id, FailureKind kind, const std::string& message) {
  EXPECT_EQ(r.kind(), frames::refused_kind);
  EXPECT_EQ(r.id(), id);
  EXPECT_EQ(r.refused_kind(), static_cast<std::uint8_t>(kind));
  EXPECT_EQ(r.refused_message(), message);
}

// A holder with one held execution and an attached logic.
struct Running : Fixture {
  // The execution is held before the start. It keeps the holder alive when the logic exits, where
  // a holder with nothing held and a logic that was never ready would finish.
  Running() {
    hold("k", 100, true);
    holder.start();
    greeting();
  }
  // Starts from a given state, for instance with bundles already turned back, and holds no
  // execution of its own.
  explicit Running(Holder::Initial initial) : Fixture(std::move(initial)) {
    holder.start();
    greeting();
  }
  // The logic asks for KIND of reply to REQUEST.
  wire::Reply ask(const std::string& request) {
    this->request(request);
    return reply();
  }
  // Kind 7 is the logic's word that it has come up. Tests that leave it out have a logic that
  // counts as never ready, which opens the way to a rollback or the next bundle after repeated
  // failures.
  void ready(std::uint32_t id = 90) { EXPECT_EQ(ask(Frame(7, id).finish()).kind(), frames::done_kind); }
  // The logic fails quickly, then the next start (at once or by its timer) is made.
  void fails_quickly(int status = 1) {
    // Ten units on the clock keep the run short. If the exit did not start the logic again by
    // itself, the holder is waiting for its restart timer, which is fired here.
    platform.clock += 10;
    logic_exits(Exit::with_code(status));
    if (holder.channel() == Holder::Channel::none) fire(event::restart);
  }
};

// With the same image no other program has to understand the table, so the request is answered at
// once: no verifier is started and no table is written.
TEST(Preparation, TheSameImageIsPreparedAtOnce) {
  Running f;
  wire::Reply r = f.ask(prepare(1));
  EXPECT_EQ(r.kind(), frames::done_kind);
  EXPECT_EQ(r.id(), 1u);
  EXPECT_EQ(f.holder.prepared(), next);
  EXPECT_EQ(f.platform.calls, std::vector<std::string>{"differs bin/holder"});
  EXPECT_TRUE(f.platform.tables.empty());
}

// A differing image leaves the request open until its verifier is reaped, and the way it ended
// decides the reply. Exit 0 prepares the bundle, another exit or a signal is an invalid bundle,
// and a failed wait passes on its own failure kind.
TEST(Preparation, AnotherImageWaitsForItsVerifier) {
  struct Case {
    const char* what;
    Reaping reaping;
    std::optional<std::pair<FailureKind, std::string>> refused;
  };
  Reaping accepted{Reaping::reaped, Exit::with_code(0), {}, {}};
  Reaping refused{Reaping::reaped, Exit::with_code(3), {}, {}};
  Reaping killed{Reaping::reaped, Exit::with_signal("SIGSEGV"), {}, {}};
  // A failed wait says nothing about the verifier's verdict, so its own message is expected,
  // without the words about a refused table.
  Reaping lost{Reaping::failed, {}, {}, Failure{"wait4 1: No child processes (os error 10)", FailureKind::system}};
  std::vector<Case> cases = {
      {"accepted", accepted, std::nullopt},
      {"refused", refused, std::make_pair(FailureKind::invalid, "the next holder refused this holder's table: exit 3")},
      {"killed", killed, std::make_pair(FailureKind::invalid, "the next holder refused this holder's table: SIGSEGV")},
      {"not reaped", lost, std::make_pair(FailureKind::system, "wait4 1: No child processes (os error 10)")},
  };
  for (const Case& c : cases) {
    Running f;
    f.platform.differing["bin/holder"] = true;
    f.request(prepare(5));
    ASSERT_EQ(f.platform.calls, (std::vector<std::string>{"differs bin/holder", "prepare bin/holder"})) << c.what;
    ASSERT_TRUE(f.holder.preparation()) << c.what;
    pid_t verifier = f.holder.preparation()->verifier;
    // The wait is bounded from the moment the verifier runs: 10000 is the number the time-out
    // message gives in milliseconds.
    EXPECT_EQ(f.platform.armed.back(), std::make_pair(event::preparation, std::uint64_t{10000}));
    // The table it verifies carries the held execution and its three descriptors.
    auto carried = decoded(f.platform.tables[0]);
    ASSERT_TRUE(std::holds_alternative<handover::Carried>(carried));
    EXPECT_EQ(std::get<handover::Carried>(carried).records.size(), 1u);
    EXPECT_EQ(f.platform.carried[0], 3u);

    // A second preparation meanwhile is refused; the verifier is still running.
    expect_refused(f.ask(prepare(6)), 6, FailureKind::not_now, "the holder is already preparing a change");
    f.holder.handle(event::word(event::child));
    EXPECT_TRUE(f.holder.preparation());

    // The child event before this one found nothing to reap and left the preparation pending. Now
    // the fake has an outcome for this pid, and the same event settles it.
    f.platform.reaps[verifier].push_back(c.reaping);
    f.holder.handle(event::word(event::child));
    EXPECT_FALSE(f.holder.preparation()) << c.what;
    wire::Reply r = f.reply();
    if (c.refused) {
      expect_refused(r, 5, c.refused->first, c.refused->second);
      // A refusal must leave nothing prepared, or a later activate would switch to a bundle whose
      // holder rejected the table.
      EXPECT_FALSE(f.holder.prepared()) << c.what;
    } else {
      EXPECT_EQ(r.kind(), frames::done_kind);
      EXPECT_EQ(r.id(), 5u);
      EXPECT_EQ(f.holder.prepared(), next);
    }
    // The timer, late: nothing.
    f.fire(event::preparation);
    // The pid was reaped, so it may belong to another process by now. A late timer must therefore
    // send no signal.
    EXPECT_TRUE(f.platform.kills.empty()) << c.what;
  }
}

// The time-out answers the request right after the kill, without waiting for the process to end.
// Its pid moves to the discarded list, where the next child event reaps it.
TEST(Preparation, AVerifierThatDoesNotAnswerIsKilled) {
  Running f;
  f.platform.differing["bin/holder"] = true;
  f.request(prepare(5));
  pid_t verifier = f.holder.preparation()->verifier;
  f.fire(event::preparation);
  EXPECT_EQ(f.platform.kills, (std::vector<std::pair<pid_t, int>>{{verifier, SIGKILL}}));
  expect_refused(f.reply(), 5, FailureKind::time_out, "the next holder did not answer within 10000 ms");
  EXPECT_FALSE(f.holder.preparation());
  // Killed but not reaped yet: it waits on the discarded list.
  EXPECT_EQ(f.holder.discarded(), std::vector<pid_t>{verifier});
  f.platform.exit_child(verifier, Exit::with_signal("SIGKILL"));
  f.holder.handle(event::word(event::child));
  EXPECT_TRUE(f.holder.discarded().empty());
}

TEST(Preparation, Refusals) {
  Running f;
  // The bundle's holder cannot be read.
  f.platform.differing["bin/holder"] = Failure{"read S/bundle.next/bin/holder: nope", FailureKind::not_found};
  expect_refused(f.ask(prepare(1)), 1, FailureKind::not_found, "read S/bundle.next/bin/holder: nope");
  // The verifier cannot be started.
  f.platform.differing["bin/holder"] = true;
  f.platform.prepare_failure = Failure{"posix_spawn: Permission denied (os error 13)", FailureKind::denied};
  expect_refused(f.ask(prepare(2)), 2, FailureKind::denied, "posix_spawn: Permission denied (os error 13)");
  // Its time cannot be bounded: the verifier goes at once.
  f.platform.prepare_failure.reset();
  // EMFILE is 24 on Linux, the number in the message expected below. The verifier is already
  // running when its timer cannot be armed.
  f.platform.arm_error = EMFILE;
  f.request(prepare(3));
  // The preparation is gone by the time the request returns, so the pid is worked out from the
  // fake's counter: the verifier was the last child it made.
  pid_t verifier = f.platform.next_pid - 1;
  EXPECT_EQ(f.platform.kills, (std::vector<std::pair<pid_t, int>>{{verifier, SIGKILL}}));
  expect_refused(f.reply(), 3, FailureKind::system, "the preparation could not be bounded: event queue: errno 24");
  EXPECT_FALSE(f.holder.preparation());
  EXPECT_EQ(f.holder.discarded(), std::vector<pid_t>{verifier});
}

// A prepare replaces the earlier choice even when it fails itself. OTHER is prepared, the refused
// prepare of a turned-back bundle clears it, and the activate that follows finds nothing instead
// of quietly switching to OTHER.
TEST(Preparation, APrepareDropsThePreparedBundleEvenWhenRefused) {
  Holder::Initial initial;
  initial.logic_argv = {"/logic"};
  initial.turned_back = {next};
  Running f(std::move(initial));
  Prepared other{"other", {"/other"}};
  EXPECT_EQ(f.ask(prepare(1, other)).kind(), frames::done_kind);
  EXPECT_EQ(f.holder.prepared(), other);
  expect_refused(f.ask(prepare(2)), 2, FailureKind::invalid,
                 "the holder turned back from this bundle: its logic never came up or its holder did not take over");
  EXPECT_FALSE(f.holder.prepared());
  expect_refused(f.ask(activate(3)), 3, FailureKind::invalid, "no bundle was prepared to be activated");
}

// The logic's exit decides the status, 3, but a verifier is still running. end_check gives nothing
// until that child is reaped, and then gives the logic's 3 and not the verifier's 0.
TEST(Preparation, TheHolderEndsOnlyOnceThePreparationIsOver) {
  Fixture f;
  f.holder.start();
  f.greeting();
  f.platform.differing["bin/holder"] = true;
  f.request(prepare(1));
  f.logic_exits(Exit::with_code(3));  // nothing held, never ready: the holder finishes
  EXPECT_EQ(f.holder.end_check(), std::nullopt);
  f.platform.exit_child(f.holder.preparation()->verifier, Exit::with_code(0));
  f.holder.handle(event::word(event::child));
  EXPECT_EQ(f.holder.end_check(), 3);
}

// Activation is acknowledged first and carried out when the logic exits. On the same image the
// bundles are rotated and the new command line starts in this very process, with no replace.
TEST(Activation, OnTheSameImageTheLogicCommandLineSwitches) {
  for (bool was_ready : {false, true}) {
    Running f;
    if (was_ready) f.ready();
    EXPECT_EQ(f.ask(prepare(1)).kind(), frames::done_kind);
    EXPECT_EQ(f.ask(activate(2)).kind(), frames::done_kind);
    EXPECT_TRUE(f.holder.activating());
    f.logic_exits(Exit::with_code(0));
    // The image is compared twice, once for the prepare and again after the logic's exit. The
    // rotation comes after the second look, which may find something else than the first.
    EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"differs bin/holder", "differs bin/holder", "rotate"}));
    EXPECT_EQ(f.platform.started_argv.back(), next.argv);
    EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
    EXPECT_FALSE(f.holder.prepared());
    // Readiness and the failure count belong to the logic that runs, so the switch clears both. A
    // leftover count would bring the new logic closer to a rollback before it had failed at all.
    EXPECT_FALSE(f.holder.ready_seen());
    EXPECT_EQ(f.holder.failures(), 0u);
    // A rollback exists only when a logic had come up before the switch.
    EXPECT_EQ(f.holder.rollback().has_value(), was_ready) << was_ready;
    if (was_ready) {
      EXPECT_EQ(f.holder.rollback()->logic_argv, (std::vector<std::string>{"/logic", "arg"}));
      // The new logic comes up: no way back is kept.
      f.greeting();
      f.ready();
      EXPECT_FALSE(f.holder.rollback());
    }
  }
}

// The old logic had come up, so the switch keeps a way back. The new one fails seven times without
// being ready, and the seventh failure uses that way back.
TEST(Activation, ANewLogicThatNeverComesUpIsRolledBack) {
  Running f;
  f.ready();
  EXPECT_EQ(f.ask(prepare(1)).kind(), frames::done_kind);
  EXPECT_EQ(f.ask(activate(2)).kind(), frames::done_kind);
  f.logic_exits(Exit::with_code(0));
  ASSERT_TRUE(f.holder.rollback());
  for (int run = 0; run < 7; ++run) f.fails_quickly();
  // Once six runs in a row have failed, the next failure looks for a next
  // bundle, then rolls back.
  ASSERT_EQ(f.platform.calls, (std::vector<std::string>{"differs bin/holder", "differs bin/holder", "rotate", "entry", "restore"}));
  EXPECT_EQ(f.platform.lines.back(), "custorel: the logic of the activated bundle never came up; the prior bundle stands again");
  EXPECT_EQ(f.platform.started_argv.back(), (std::vector<std::string>{"/logic", "arg"}));
  // The failed bundle is remembered by its part and its command line. A host that offers the same
  // pair again is refused below, which keeps the holder from going round between the two bundles.
  EXPECT_EQ(f.holder.turned_back(), std::vector<Prepared>{next});
  EXPECT_FALSE(f.holder.rollback());
  EXPECT_EQ(f.holder.failures(), 0u);
  f.greeting();
  expect_refused(f.ask(prepare(3)), 3, FailureKind::invalid,
                 "the holder turned back from this bundle: its logic never came up or its holder did not take over");
}

// The rollback acts on what its restore left: the prior bundle back in place
// (even when a new bundle.next kept the failed one from going there), or not.
TEST(Activation, ARollbackActsOnWhatTheRestoreLeft) {
  // What counts is whether the exchange happened, not that the restore failed. A failure after the
  // exchange still leaves the prior bundle standing, so its logic has to run.
  struct Case {
    const char* what;
    Failure restore;
    bool exchanged;
    std::string line;
  };
  std::vector<Case> cases = {
      {"the rename failed", Failure{"rename p to n: Directory not empty (os error 39)", FailureKind::system}, true,
       "custorel: the logic of the activated bundle never came up; the prior bundle stands again, and the activated "
       "one stays in bundle.prior: rename p to n: Directory not empty (os error 39)"},
      {"nothing moved", Failure{"swap a and b: nope", FailureKind::system}, false,
       "custorel: the logic of the activated bundle never came up and the prior bundle could not stand again: swap a "
       "and b: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Running f;
    f.ready();
    f.ask(prepare(1));
    f.ask(activate(2));
    f.logic_exits(Exit::with_code(0));
    // Queued after the activation, so the failure meets the restore made by the rollback. The flag
    // below it is what the fake reports about the first step.
    f.platform.restorations.push_back(c.restore);
    f.platform.restore_half_done = c.exchanged;
    for (int run = 0; run < 7; ++run) f.fails_quickly();
    ASSERT_FALSE(f.platform.lines.empty());
    EXPECT_EQ(f.platform.lines.back(), c.line);
    // The way back is given up in both cases, so a restore that failed is not tried again at each
    // further failure.
    EXPECT_FALSE(f.holder.rollback());
    if (c.exchanged) {
      EXPECT_EQ(f.platform.started_argv.back(), (std::vector<std::string>{"/logic", "arg"}));
      EXPECT_EQ(f.holder.turned_back(), std::vector<Prepared>{next});
      EXPECT_EQ(f.holder.failures(), 0u);
    } else {
      // It goes on backing off.
      EXPECT_EQ(f.platform.started_argv.back(), next.argv);
      // The seventh failure in a row waits 8000: the pauses began at 250 with the second failure
      // and doubled with every one after it.
      EXPECT_EQ(f.platform.armed.back(), std::make_pair(event::restart, std::uint64_t{8000}));
    }
  }
}

// The fake's replace comes back, which a real one does only when it failed. The rotation has
// already been made by then, so the holder has to put the bundles back and start the logic of
// whichever bundle stands afterwards.
TEST(Activation, AHandOverThatReturnsRestoresTheBundles) {
  struct Case {
    const char* what;
    std::optional<Failure> restore;
    std::vector<std::string> argv_after;
    bool turned_back;
    std::string line;
    bool half_done = false;  // the exchange was made, the rename failed
  };
  std::vector<Case> cases = {
      {"restored", std::nullopt, {"/logic", "arg"}, true, ""},
      {"not restored", Failure{"swap x and y: nope", FailureKind::system}, next.argv, false,
       "custorel: the standing bundle could not be restored (swap x and y: nope); the logic of the bundle that stands starts"},
      // The host put a new bundle.next meanwhile: the standing bundle is back all the same.
      {"half restored", Failure{"rename p to n: Directory not empty (os error 39)", FailureKind::system}, {"/logic", "arg"},
       true, "custorel: the bundle that did not take over stays in bundle.prior: rename p to n: Directory not empty (os error 39)",
       true},
  };
  for (const Case& c : cases) {
    Running f;
    f.platform.differing["bin/holder"] = true;
    f.request(prepare(1));
    pid_t first = f.holder.preparation()->verifier;
    f.platform.exit_child(first, Exit::with_code(0));
    f.holder.handle(event::word(event::child));
    EXPECT_EQ(f.reply().kind(), frames::done_kind);
    EXPECT_EQ(f.ask(activate(2)).kind(), frames::done_kind);
    if (c.restore) f.platform.restorations.push_back(*c.restore);
    f.platform.restore_half_done = c.half_done;
    // Drops the calls of the preparation, so that the list below holds the hand-over alone.
    f.platform.calls.clear();
    // An activation is already pending, so even a 75 uses the prepared bundle: the list below has
    // no look at the entry of bundle.next.
    f.logic_exits(Exit::with_code(75));
    EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"differs bin/holder", "rotate", "replace bin/holder", "restore"}))
        << c.what;
    EXPECT_EQ(f.platform.lines[0],
              "custorel: the next holder did not take over (the image cannot be replaced here); the standing bundle is restored");
    if (!c.line.empty()) {
      EXPECT_EQ(f.platform.lines.at(1), c.line);
    }
    // The logic started must match the bundle that stands. When nothing moved back that is the new
    // bundle, so its command line runs although its holder did not take over.
    EXPECT_EQ(f.platform.started_argv.back(), c.argv_after) << c.what;
    // A bundle that could not be moved away is the standing one and is not barred. In the other
    // two cases it was replaced and is turned back.
    EXPECT_EQ(f.holder.turned_back().size(), c.turned_back ? 1u : 0u) << c.what;
    // The table the successor would have taken: the record, the prepared bundle, its three descriptors.
    auto carried = decoded(f.platform.tables.back());
    ASSERT_TRUE(std::holds_alternative<handover::Carried>(carried));
    // The prepared bundle travels in the table because a successor takes its logic's command line
    // from there.
    EXPECT_EQ(std::get<handover::Carried>(carried).prepared, next);
    EXPECT_EQ(std::get<handover::Carried>(carried).records.size(), 1u);
    EXPECT_EQ(f.platform.carried.back(), 3u);
    EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
  }
}

// Two verifiers overlap here: one for a bundle the logic asked to prepare, and one for the next
// bundle it asked for by exiting with 75. The first loses its purpose with the logic that would
// have had the answer, but it remains a child that must be reaped.
TEST(Activation, APendingPreparationIsLeftToBeReapedByTheHandOver) {
  Running f;
  f.ready();
  Prepared other{"other/holder", {"/other"}};
  f.platform.differing["other/holder"] = true;
  f.platform.differing["bin/holder"] = true;
  f.request(prepare(1, other));
  pid_t verifier = f.holder.preparation()->verifier;
  // The logic asks for the next bundle before the verifier has answered.
  f.platform.next_entry = next;
  f.logic_exits(Exit::with_code(75));
  // That request can no longer be answered: its verifier makes way for the next bundle's.
  EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"differs other/holder", "prepare other/holder", "entry",
                                                        "differs bin/holder", "prepare bin/holder"}));
  ASSERT_TRUE(f.holder.preparation());
  pid_t next_verifier = f.holder.preparation()->verifier;
  EXPECT_NE(next_verifier, verifier);
  // The first verifier is put on the discarded list and not killed; the empty list of kills
  // further down confirms it.
  EXPECT_EQ(f.holder.discarded(), std::vector<pid_t>{verifier});
  f.platform.exit_child(next_verifier, Exit::with_code(0));
  f.holder.handle(event::word(event::child));
  EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"differs other/holder", "prepare other/holder", "entry",
                                                        "differs bin/holder", "prepare bin/holder", "differs bin/holder",
                                                        "rotate", "replace bin/holder", "restore"}));
  EXPECT_FALSE(f.holder.preparation());
  EXPECT_TRUE(f.platform.kills.empty());
  EXPECT_EQ(f.platform.asked, (std::vector<pid_t>{verifier, next_verifier}));
  auto carried = decoded(f.platform.tables.back());
  ASSERT_TRUE(std::holds_alternative<handover::Carried>(carried));
  // The unreaped verifier is named in the table. Replacing the image keeps the pid and its
  // children, so the next holder inherits the duty to reap this one.
  EXPECT_EQ(std::get<handover::Carried>(carried).discarded, std::vector<std::uint64_t>{static_cast<std::uint64_t>(verifier)});
  // Its exit is reaped as any discarded child's, and answers nothing.
  f.greeting();
  f.platform.exit_child(verifier, Exit::with_code(0));
  f.holder.handle(event::word(event::child));
  EXPECT_TRUE(f.holder.discarded().empty());
  // OTHER is not listed: its bundle was never activated, so nothing was turned back from it.
  EXPECT_EQ(f.holder.turned_back(), std::vector<Prepared>{next});
}

// Both failures come before any bundle has moved, so the old logic starts again and there is
// nothing to restore.
TEST(Activation, FailuresBeforeTheHandOverLeaveTheBundleInactive) {
  struct Case {
    const char* what;
    std::variant<bool, Failure> differs;
    std::optional<Failure> rotate;
    std::string line;
  };
  std::vector<Case> cases = {
      {"differs fails", Failure{"read P: gone", FailureKind::not_found}, std::nullopt,
       "custorel: the next bundle stays inactive: read P: gone"},
      {"rotate fails", true, Failure{"remove P: busy", FailureKind::system},
       "custorel: the next bundle could not be activated: remove P: busy"},
  };
  for (const Case& c : cases) {
    Running f;
    EXPECT_EQ(f.ask(prepare(1)).kind(), frames::done_kind);
    EXPECT_EQ(f.ask(activate(2)).kind(), frames::done_kind);
    // Set after the prepare was answered, so the second look, made when the logic exits, finds
    // something else than the first.
    f.platform.differing["bin/holder"] = c.differs;
    if (c.rotate) f.platform.rotations.push_back(*c.rotate);
    f.logic_exits(Exit::with_code(0));
    EXPECT_EQ(f.platform.lines, std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(f.platform.started_argv.back(), (std::vector<std::string>{"/logic", "arg"})) << c.what;
    // The bundle stays prepared while the activation is spent. A new activate is enough to try
    // again, but an ordinary exit of the logic no longer switches.
    EXPECT_EQ(f.holder.prepared(), next) << c.what;
    EXPECT_FALSE(f.holder.activating());
  }
}

// Status 75 is how a logic asks for the bundle in bundle.next without preparing it first. It is
// followed only when the entry can be read and was not turned back from; otherwise the logic that
// stands starts again.
TEST(NextBundle, Status75FollowsTheEntryOfTheNextBundle) {
  struct Case {
    const char* what;
    std::variant<std::monostate, Prepared, Failure> entry;
    bool turned_back;
    bool followed;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"an entry", next, false, true, {}},
      {"a turned-back entry", next, true, false, {}},
      {"no entry", std::monostate(), false, false, {}},
      {"an unreadable entry", Failure{"read E: denied", FailureKind::denied}, false, false,
       {"custorel: the entry of the next bundle cannot be read: read E: denied"}},
  };
  for (const Case& c : cases) {
    Holder::Initial initial;
    initial.logic_argv = {"/logic"};
    if (c.turned_back) initial.turned_back = {next};
    Running f(std::move(initial));
    f.ready();
    f.platform.next_entry = c.entry;
    f.logic_exits(Exit::with_code(75));
    EXPECT_EQ(f.platform.started_argv.back(), c.followed ? next.argv : std::vector<std::string>{"/logic"}) << c.what;
    EXPECT_EQ(f.platform.lines, c.lines) << c.what;
    // A 75 that leads nowhere counts as a failure like any other exit, so a logic that keeps
    // asking in vain runs into the back-off. A switch clears the count.
    EXPECT_EQ(f.holder.failures(), c.followed ? 0u : 1u) << c.what;
  }
  // Nothing held, never ready: 75 is the holder's status.
  Fixture f;
  // Without held executions and with a logic that was never ready, the 75 ends the holder. The
  // next bundle is set in the fake, and yet its entry is not even read.
  f.holder.start();
  f.platform.next_entry = next;
  f.logic_exits(Exit::with_code(75));
  EXPECT_EQ(f.holder.end_check(), 75);
  EXPECT_TRUE(f.platform.calls.empty());
}

// Six quick failures are borne by restarting the same logic; the seventh turns to the next bundle.
// Nothing is looked up before that, although the entry is there from the start.
TEST(NextBundle, AfterTheFifthFailureTheNextBundleIsTried) {
  Running f;
  f.platform.next_entry = next;
  for (int run = 0; run < 6; ++run) f.fails_quickly();
  EXPECT_TRUE(f.platform.calls.empty());
  EXPECT_EQ(f.platform.started_argv.back(), (std::vector<std::string>{"/logic", "arg"}));
  f.fails_quickly();
  EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"entry", "differs bin/holder", "differs bin/holder", "rotate"}));
  EXPECT_EQ(f.platform.started_argv.back(), next.argv);
  EXPECT_EQ(f.holder.failures(), 0u);
  // The first failure restarts at once and arms no timer, the second to the sixth wait 250 to
  // 4000, and the seventh switches instead of waiting. Seven failures thus leave five pauses.
  EXPECT_EQ(f.restart_delays(), (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000}));
}

// A status 75 and the fall-forward past five failures execute another image
// only once its holder accepted this holder's table.
TEST(NextBundle, AnotherImageIsFollowedOnlyOnceItsHolderAcceptedTheTable) {
  // Every outcome is run along both roads to the next bundle, twelve cases in all. They agree on
  // the verdict and differ in what follows: a 75 starts the asking logic again at once, while the
  // fall-forward stays in its back-off.
  struct Case {
    const char* what;
    bool fall_forward;  // else a status 75
    std::optional<Reaping> verdict;  // none: the preparation timer fires first
    bool accepting = true;  // the verifier wrote its acceptance
    std::optional<Failure> spawn_failure;
    std::string refusal;  // empty when accepted
  };
  Reaping exit0{Reaping::reaped, Exit::with_code(0), {}, {}};
  Reaping exit3{Reaping::reaped, Exit::with_code(3), {}, {}};
  Reaping bus{Reaping::reaped, Exit::with_signal("SIGBUS"), {}, {}};
  Failure unexecutable{"posix_spawn: Exec format error (os error 8)", FailureKind::system};
  const std::string table = "the next holder refused this holder's table: ";
  std::vector<Case> cases;
  for (bool fall_forward : {false, true}) {
    cases.push_back({"accepted", fall_forward, exit0, true, std::nullopt, ""});
    cases.push_back({"refused", fall_forward, exit3, true, std::nullopt, table + "exit 3"});
    cases.push_back({"crashed", fall_forward, bus, true, std::nullopt, table + "SIGBUS"});
    // The exit status alone is not believed: a program that ends with 0 but did not write the
    // acceptance into the table's file is refused like one that failed.
    cases.push_back({"exit 0, nothing accepted", fall_forward, exit0, false, std::nullopt, table + "exit 0 without its acceptance"});
    cases.push_back({"no answer", fall_forward, std::nullopt, true, std::nullopt, "the next holder did not answer within 10000 ms"});
    cases.push_back({"no verifier", fall_forward, std::nullopt, true, unexecutable, unexecutable.message});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.fall_forward ? ", fall-forward" : ", status 75"));
    Running f;
    if (!c.fall_forward) f.ready();
    f.platform.next_entry = next;
    f.platform.differing["bin/holder"] = true;
    f.platform.prepare_failure = c.spawn_failure;
    if (c.fall_forward) {
      // Six failures bring the count to the edge, so the single exit further down is the seventh,
      // the one that looks for the next bundle.
      for (int run = 0; run < 6; ++run) f.fails_quickly();
      // Forgets the pauses of those six, so that the one checked at the end belongs to the
      // seventh. The clock is moved by hand because fails_quickly would also fire the restart
      // timer.
      f.platform.armed.clear();
      f.platform.clock += 10;
    }
    // Read ahead of the exit: no logic starts before the verifier, so the next pid the fake gives
    // out is the verifier's. The unaccepting case has to name it before it exists.
    pid_t verifier = f.platform.next_pid;
    if (!c.accepting) f.platform.unaccepting.insert(verifier);
    std::size_t starts = f.platform.started.size();
    f.logic_exits(Exit::with_code(c.fall_forward ? 1 : 75));
    EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"entry", "differs bin/holder", "prepare bin/holder"}));
    if (!c.spawn_failure) {
      // No logic runs until the verifier answered, whatever asks for a start.
      ASSERT_TRUE(f.holder.preparation());
      f.fire(event::restart);
      f.holder.handle(event::word(event::child));
      // A logic started now would be cut off by the hand-over if the verifier accepts. Neither the
      // restart timer nor a child event without a result may start one.
      EXPECT_EQ(f.platform.started.size(), starts);
      EXPECT_EQ(f.holder.channel(), Holder::Channel::none);
      if (c.verdict) {
        f.platform.reaps[verifier].push_back(*c.verdict);
        f.holder.handle(event::word(event::child));
      } else {
        f.fire(event::preparation);
        // Without a verdict the timer ends the wait, and the verifier is killed just as for a
        // prepare that came by request.
        EXPECT_EQ(f.platform.kills, (std::vector<std::pair<pid_t, int>>{{verifier, SIGKILL}}));
      }
      EXPECT_EQ(f.platform.asked, std::vector<pid_t>{verifier});
    }
    EXPECT_FALSE(f.holder.preparation());
    std::vector<std::string> calls = {"entry", "differs bin/holder", "prepare bin/holder"};
    if (c.refusal.empty()) {
      // The fake's hand-over returns, so the bundle is turned back after all.
      for (const char* call : {"differs bin/holder", "rotate", "replace bin/holder", "restore"}) calls.push_back(call);
    } else {
      EXPECT_EQ(f.platform.lines.at(0), "custorel: the next bundle stays inactive: " + c.refusal);
    }
    EXPECT_EQ(f.platform.calls, calls);
    // The bundle is barred in all twelve cases, whether its holder refused, could not be started,
    // or accepted and then failed to take over. Otherwise the next 75 or failure would try it
    // again.
    EXPECT_EQ(f.holder.turned_back(), std::vector<Prepared>{next});
    // A status 75 made the accepted bundle the prepared one; the fall-forward put the earlier one back.
    EXPECT_EQ(f.holder.prepared().has_value(), c.refusal.empty() && !c.fall_forward);
    if (c.fall_forward) {
      // The back-off goes on where it was.
      EXPECT_EQ(f.restart_delays(), std::vector<std::uint64_t>{8000});
      // The pause has just been armed, so no logic has started yet.
      EXPECT_EQ(f.platform.started.size(), starts);
    } else {
      // The logic that asked starts again.
      EXPECT_EQ(f.platform.started.size(), starts + 1);
      EXPECT_EQ(f.platform.started_argv.back(), (std::vector<std::string>{"/logic", "arg"}));
      EXPECT_EQ(f.holder.channel(), Holder::Channel::attached);
    }
  }
}

// A start that fails inside the holder counts like a logic that exits quickly. The first failure
// comes from start and six more from the timer, which makes the seventh that switches bundles.
TEST(NextBundle, ALogicThatCannotStartIsFollowedByTheNextBundleFromTheRestartTimer) {
  Fixture f;
  f.hold("k", 100);
  f.platform.next_entry = next;
  f.platform.start_failure = "socketpair: errno 24";
  f.holder.start();
  for (int attempt = 1; attempt < 7; ++attempt) f.fire(event::restart);
  // The seventh failure switched the bundle; its logic is started by the
  // timer, not from within the failed start.
  EXPECT_EQ(f.platform.calls, (std::vector<std::string>{"entry", "differs bin/holder", "differs bin/holder", "rotate"}));
  EXPECT_EQ(f.platform.start_calls, 7);
  // The first failure arms a timer of 0 where a quick exit would restart directly, then the pauses
  // double from 250 to 4000. The last 0 is the start of the new logic after the switch.
  EXPECT_EQ(f.restart_delays(), (std::vector<std::uint64_t>{0, 250, 500, 1000, 2000, 4000, 0}));
  f.platform.start_failure.reset();
  f.fire(event::restart);
  // Failed attempts are not listed here, so the new bundle's logic is the first that ever ran.
  EXPECT_EQ(f.platform.started_argv, std::vector<std::vector<std::string>>{next.argv});
  f.greeting();
}

// A logic that came up once has shown that the bundle works, so its later failures are met with
// pauses alone. The entry in the fake is there to be found, and seven quick failures still do not
// lead to it.
TEST(NextBundle, ALogicThatCameUpKeepsBackingOff) {
  Running f;
  f.ready();
  f.platform.next_entry = next;
  f.logic_exits(Exit::with_code(1));  // ready: at once
  f.greeting();
  for (int run = 0; run < 7; ++run) f.fails_quickly();
  EXPECT_TRUE(f.platform.calls.empty());
  EXPECT_EQ(f.platform.armed.back(), std::make_pair(event::restart, std::uint64_t{8000}));
}

// The state a successor starts from once its table is adopted: the activated bundle's command
// line, nothing prepared, and the seal left to the first logic start.
Holder::Initial successor() {
  Holder::Initial initial;
  initial.logic_argv = next.argv;
  initial.seal_at_start = true;
  return initial;
}

// The seal is made by the first start that succeeds and just once: the exit and restart below must
// not repeat it. No retreat is asked for either.
TEST(Succession, TheFirstLogicStartSeals) {
  Fixture f(successor());
  f.hold("b", 200, true);
  f.hold("a", 100);
  f.holder.start();
  EXPECT_EQ(f.platform.seals, 1);
  f.greeting();
  f.logic_exits(Exit::with_code(1));
  EXPECT_EQ(f.platform.seals, 1);
  EXPECT_TRUE(f.platform.retreats.empty());
}

// A successor whose logic will not start tries to give control back before it seals. The fake's
// retreat returns, so the holder has to stay and carry on as an ordinary one.
TEST(Succession, AFirstLogicStartThatFailsTurnsBack) {
  Fixture f(successor());
  f.hold("b", 200, true);
  f.hold("a", 100);
  std::vector<std::uint64_t> descriptors;
  // The table is ordered by key, so the descriptors of "a" come first although "b" was held first.
  // The retreat is expected to name them in that order.
  for (const char* key : {"a", "b"})
    for (const sys::Handle& handle : f.holder.table().find(key)->handles())
      descriptors.push_back(static_cast<std::uint64_t>(handle->get()));
  f.platform.start_failure = "posix_spawn: No such file or directory (os error 2)";
  f.holder.start();
  EXPECT_EQ(f.platform.calls, std::vector<std::string>{"retreat the logic of the activated bundle would not start: "
                                                       "posix_spawn: No such file or directory (os error 2)"});
  EXPECT_EQ(f.platform.retreats, std::vector<std::vector<std::uint64_t>>{descriptors});
  const std::string would_not = "custorel: the logic would not start: posix_spawn: No such file or directory (os error 2)";
  // It stays, holding what it holds, and tries again like any holder: by the
  // restart timer at once, then after a pause.
  const std::string stays = "custorel: the logic of the activated bundle would not start: posix_spawn: No such file "
                            "or directory (os error 2); no prior holder here; this holder stays";
  EXPECT_EQ(f.platform.lines, (std::vector<std::string>{would_not, stays}));
  // Sealed although no logic runs: once the retreat has failed there is no prior holder to keep
  // the way open for.
  EXPECT_EQ(f.platform.seals, 1);
  EXPECT_EQ(f.restart_delays(), std::vector<std::uint64_t>{0});
  f.fire(event::restart);
  EXPECT_EQ(f.platform.lines, (std::vector<std::string>{would_not, stays, would_not}));
  EXPECT_EQ(f.restart_delays(), (std::vector<std::uint64_t>{0, 250}));
  // The second failed start must not try the prior holder again; it only waits, 0 the first time
  // and 250 the next.
  EXPECT_EQ(f.platform.retreats.size(), 1u);
  EXPECT_EQ(f.platform.seals, 1);
}

// The successor ran under the same pid, so it could reap children that this holder's list still
// names. Such a pid must leave the list, or every child event would report it again.
TEST(Succession, AHolderThatCameBackLetsGoOfPidsItsSuccessorReaped) {
  Holder::Initial initial;
  initial.logic_argv = {"/logic"};
  initial.discarded = {4242, 4343};
  Fixture f(std::move(initial));
  Failure gone{"wait4 4242: No child processes (os error 10)", FailureKind::system};
  // ECHILD says the pid is no child of this process any more, so waiting longer cannot help. The
  // list shrinks to 4343, for which the fake has no outcome yet.
  f.platform.reaps[4242].push_back(Reaping{Reaping::failed, {}, {}, gone, ECHILD});
  f.holder.children();
  EXPECT_EQ(f.holder.discarded(), std::vector<pid_t>{4343});
  EXPECT_EQ(f.platform.lines, std::vector<std::string>{"custorel: a discarded child could not be reaped: " + gone.message});
  // Another failure keeps the pid for the next look.
  f.platform.reaps[4343].push_back(Reaping{Reaping::failed, {}, {}, Failure{"wait4 4343: busy", FailureKind::system}, EINTR});
  f.holder.children();
  // EINTR says nothing about the child, so dropping the pid here would leave it unreaped.
  EXPECT_EQ(f.holder.discarded(), std::vector<pid_t>{4343});
}

}  // namespace
