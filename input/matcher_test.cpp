/*
 * Checks the hold machine by feeding it events and comparing its answers, messages and remaining
 * state with tables of expected results. A Recorder turns each message into a short word, so a
 * whole run compares as a list of strings. One test sets the state directly and tries single
 * events; others play sequences through bind and handle, or cover reconcile, stopped and the
 * parsing of bind commands.
 */
#include "matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tactilo {
namespace {

using namespace event;
constexpr uint64_t cmd = flag::command, shift = flag::shift, opt = flag::option, ctl = flag::control;
// None of these bits lies within fourModifiers (0x1E0000), so a key binding must match with or
// without them.
constexpr uint64_t capsLock = 0x10000, numPad = 0x200000, lowBits = 0x108;

// The matcher's callback holds a pointer to its Recorder, so a Recorder must stay where it was
// made: a copy's matcher would still write to the first one's messages.
struct Recorder {
  std::vector<std::string> messages;
  Matcher matcher{[this](const OutputMessage& m) {
    if (std::holds_alternative<EmptyData>(m)) {
      messages.push_back("escape");
      return;
    }
    // A message that is neither of the two expected kinds makes std::get throw, which fails the
    // test instead of passing unnoticed.
    const auto& hold = std::get<HoldData>(m);
    // Indexed by the numeric value of the transition, so the order here must follow that of
    // HoldTransition.
    const char* names[] = {"start", "end", "cancel"};
    messages.push_back(std::string(names[static_cast<int>(hold.transition)]) + (hold.shift ? "+shift" : ""));
  }};
};

const Binding keySpaceCmd{Binding::Kind::key, 49, cmd};
const Binding modRightOption{Binding::Kind::modifier, 61, opt};
// Key code 0 with no modifiers is a full binding, not an empty one; the absence of a binding is
// std::nullopt.
const Binding keyA{Binding::Kind::key, 0, 0};

// One row per line of the hold machine's table, and the combinations
// around it that must leave the state alone.
struct Row {
  const char* name;
  std::optional<Binding> binding;
  // The state put into the matcher before the event. The combinations include those a switch
  // turned mid-hold leaves behind, such as swallowing off with swallowedHold on.
  bool holding, swallowing, swallowedHold, watchingEscape;
  uint32_t type;
  int64_t key;
  uint64_t flags;
  bool repeating;
  // What handle must answer. It is independent of the messages: a repeat during a swallowed hold
  // is dropped and reports nothing, while an unswallowed start reports but passes.
  bool dropped;
  std::vector<std::string> messages;
  bool holdingAfter;
};

TEST(Matcher, StateTable) {
  const Row rows[] = {
      {"escape reported first", std::nullopt, false, false, false, true, keyDown, 53, 0, false, false, {"escape"}, false},
      {"escape repeat silent", std::nullopt, false, false, false, true, keyDown, 53, 0, true, false, {}, false},
      {"escape unwatched", std::nullopt, false, false, false, false, keyDown, 53, 0, false, false, {}, false},
      {"escape key-up silent", std::nullopt, false, false, false, true, keyUp, 53, 0, false, false, {}, false},
      {"no binding passes", std::nullopt, false, true, false, false, keyDown, 49, cmd, false, false, {}, false},
      {"modifier starts", modRightOption, false, false, false, false, flagsChanged, 61, opt, false, false, {"start"}, true},
      {"left option does not start", modRightOption, false, false, false, false, flagsChanged, 58, opt, false, false, {}, false},
      {"modifier key without its flag", modRightOption, false, false, false, false, flagsChanged, 61, 0, false, false, {}, false},
      {"modifier ends", modRightOption, true, false, false, false, flagsChanged, 61, 0, false, false, {"end"}, false},
      {"modifier ends with shift", modRightOption, true, false, false, false, flagsChanged, 61, shift, false, false, {"end+shift"}, false},
      {"other modifier during hold", modRightOption, true, false, false, false, flagsChanged, 56, opt | shift, false, false, {}, true},
      {"modifier cancelled by key", modRightOption, true, false, false, false, keyDown, 0, opt, false, false, {"cancel"}, false},
      {"modifier cancelled by repeat", modRightOption, true, false, false, false, keyDown, 0, opt, true, false, {"cancel"}, false},
      {"escape then cancel", modRightOption, true, false, false, true, keyDown, 53, opt, false, false, {"escape", "cancel"}, false},
      {"modifier never drops", modRightOption, false, true, false, false, keyDown, 61, opt, false, false, {}, false},
      {"modifier idle key-up", modRightOption, false, false, false, false, keyUp, 0, opt, false, false, {}, false},
      {"key starts", keySpaceCmd, false, false, false, false, keyDown, 49, cmd, false, false, {"start"}, true},
      {"key starts swallowed", keySpaceCmd, false, true, false, false, keyDown, 49, cmd, false, true, {"start"}, true},
      {"caps lock and others ignored", keySpaceCmd, false, false, false, false, keyDown, 49, cmd | capsLock | flag::fn | numPad | lowBits, false, false, {"start"}, true},
      {"extra shift", keySpaceCmd, false, false, false, false, keyDown, 49, cmd | shift, false, false, {}, false},
      {"missing command", keySpaceCmd, false, false, false, false, keyDown, 49, 0, false, false, {}, false},
      {"idle repeat", keySpaceCmd, false, true, false, false, keyDown, 49, cmd, true, false, {}, false},
      {"other key", keySpaceCmd, false, true, false, false, keyDown, 0, cmd, false, false, {}, false},
      {"repeat while holding", keySpaceCmd, true, false, false, false, keyDown, 49, cmd, true, false, {}, true},
      {"repeat dropped by swallowing", keySpaceCmd, true, true, false, false, keyDown, 49, cmd, true, true, {}, true},
      {"repeat dropped by swallowed hold", keySpaceCmd, true, false, true, false, keyDown, 49, cmd, true, true, {}, true},
      {"key ends", keySpaceCmd, true, false, false, false, keyUp, 49, 0, false, false, {"end"}, false},
      {"key ends with shift", keySpaceCmd, true, false, false, false, keyUp, 49, shift | cmd, false, false, {"end+shift"}, false},
      {"swallowed key-up dropped", keySpaceCmd, true, false, true, false, keyUp, 49, cmd, false, true, {"end"}, false},
      {"swallowing on mid-hold passes key-up", keySpaceCmd, true, true, false, false, keyUp, 49, cmd, false, false, {"end"}, false},
      {"idle key-up passes", keySpaceCmd, false, true, false, false, keyUp, 49, cmd, false, false, {}, false},
      {"flags-changed passes", keySpaceCmd, true, true, true, false, flagsChanged, 49, 0, false, false, {}, true},
      {"other key-up during hold", keySpaceCmd, true, true, true, false, keyUp, 0, cmd, false, false, {}, true},
      {"other key-down during hold", keySpaceCmd, true, true, true, false, keyDown, 0, cmd, false, false, {}, true},
      {"key without modifiers", keyA, false, false, false, false, keyDown, 0, 0, false, false, {"start"}, true},
      {"key without modifiers, control down", keyA, false, false, false, false, keyDown, 0, ctl, false, false, {}, false},
  };
  // Each row gets a fresh matcher, so no state or message carries over and rows can be added or
  // reordered freely.
  for (const auto& r : rows) {
    Recorder rec;
    Matcher& m = rec.matcher;
    // Set directly instead of through bind and earlier events, so that a row tests one step only
    // and its message list holds nothing from the setup.
    m.binding = r.binding;
    m.holding = r.holding;
    m.swallowing = r.swallowing;
    m.swallowedHold = r.swallowedHold;
    m.watchingEscape = r.watchingEscape;
    EXPECT_EQ(m.handle(r.type, r.key, r.flags, r.repeating), r.dropped) << r.name;
    EXPECT_EQ(rec.messages, r.messages) << r.name;
    EXPECT_EQ(m.holding, r.holdingAfter) << r.name;
    // swallowedHold must not outlast its hold, or it would describe a hold that is already over.
    if (!m.holding) {
      EXPECT_FALSE(m.swallowedHold) << r.name;
    }
    // No row has a pending change, so even an event that ends the hold must leave the binding as
    // it was.
    EXPECT_EQ(m.binding, r.binding) << r.name;
  }
}

TEST(Matcher, StartRecordsSwallowing) {
  Recorder rec;
  Matcher& m = rec.matcher;
  m.binding = keySpaceCmd;
  m.swallowing = true;
  EXPECT_TRUE(m.handle(keyDown, 49, cmd, false));
  EXPECT_TRUE(m.swallowedHold);
  m.swallowing = false;  // turned off mid-hold: the rest of this hold is still dropped
  EXPECT_TRUE(m.handle(keyDown, 49, cmd, true));
  EXPECT_TRUE(m.handle(keyUp, 49, cmd, false));
  // The switch is now off and the last hold is over, so this new start records false and passes
  // through.
  EXPECT_FALSE(m.handle(keyDown, 49, cmd, false));
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"start", "end", "start"}));
}

// Plays whole holds through bind and handle: binds made during a hold must not touch the binding
// in use, and the last of them takes effect once the hold ends, whether by end or by cancel.
TEST(Matcher, PendingBindingWaitsForTheEndOfAHold) {
  struct Case {
    const char* name;
    Binding start;
    std::vector<std::optional<Binding>> binds;  // during the hold
    uint32_t endType;
    int64_t endKey;
    uint64_t endFlags;
    std::string endMessage;
    std::optional<Binding> after;
  };
  const Case cases[] = {
      {"key replaced", keySpaceCmd, {keyA}, keyUp, 49, cmd, "end", keyA},
      {"second bind wins", keySpaceCmd, {keyA, modRightOption}, keyUp, 49, cmd, "end", modRightOption},
      {"removed at end", keySpaceCmd, {std::nullopt}, keyUp, 49, cmd, "end", std::nullopt},
      {"modifier cancelled", modRightOption, {keyA}, keyDown, 0, opt, "cancel", keyA},
      {"modifier ended", modRightOption, {std::nullopt}, flagsChanged, 61, 0, "end", std::nullopt},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Matcher& m = rec.matcher;
    // Nothing is held yet, so this bind takes effect at once.
    m.bind(c.start);
    // The press carries exactly the flags the binding requires, for example key 49 with command,
    // and the event type follows the kind, since a modifier binding starts only on flagsChanged.
    if (c.start.kind == Binding::Kind::key)
      m.handle(keyDown, c.start.keyCode, c.start.flags, false);
    else
      m.handle(flagsChanged, c.start.keyCode, c.start.flags, false);
    // Stops the test here if no hold began, because the later binds would then apply at once and
    // the checks below would mean nothing.
    ASSERT_TRUE(m.holding) << c.name;
    for (const auto& b : c.binds) m.bind(b);
    EXPECT_EQ(m.binding, c.start) << c.name;
    m.handle(c.endType, c.endKey, c.endFlags, false);
    EXPECT_EQ(rec.messages, (std::vector<std::string>{"start", c.endMessage})) << c.name;
    EXPECT_EQ(m.binding, c.after) << c.name;
    // Looks at the outer optional: after a removal the binding is empty, and the change itself
    // must be gone too, or the next hold's end would apply it again.
    EXPECT_FALSE(m.pending) << c.name;
  }
}

// Covers the two ways a hold finishes without its own release event: reconcile reports the end if
// the key or modifier is up, stopped says nothing. Both install the pending binding.
TEST(Matcher, ReconcileAndStop) {
  struct Case {
    const char* name;
    Binding binding;
    bool holding;
    uint64_t flags;
    bool keyDown;
    std::vector<std::string> messages;
  };
  // In the modifier rows keyDown is false throughout, so the row that keeps its hold shows that
  // the flags alone decide there. Shift in the current flags marks the end, as it does for a real
  // key-up.
  const Case cases[] = {
      {"key still down", keySpaceCmd, true, cmd, true, {}},
      {"key released meanwhile", keySpaceCmd, true, shift, false, {"end+shift"}},
      {"modifier still down", modRightOption, true, opt, false, {}},
      {"modifier released meanwhile", modRightOption, true, 0, false, {"end"}},
      {"not holding", keySpaceCmd, false, 0, false, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    Matcher& m = rec.matcher;
    m.binding = c.binding;
    m.holding = c.holding;
    m.pending = std::optional<Binding>(keyA);
    // Stays -1 unless reconcile asks about a key; a held key binding must ask for its own code,
    // 49.
    int64_t asked = -1;
    m.reconcile(c.flags, [&](int64_t k) {
      asked = k;
      return c.keyDown;
    });
    EXPECT_EQ(rec.messages, c.messages) << c.name;
    if (c.binding.kind == Binding::Kind::key && c.holding) {
      EXPECT_EQ(asked, 49) << c.name;
    }
    // The pending binding serves as a probe: it is installed exactly when the hold ended, so it
    // must stay waiting where no message came, including the row that was not holding.
    EXPECT_EQ(m.binding == keyA, !c.messages.empty()) << c.name;
  }

  Recorder rec;
  Matcher& m = rec.matcher;
  m.binding = keySpaceCmd;
  // Makes the hold a swallowed one, so that the check of swallowedHold after the stop has
  // something to clear.
  m.swallowing = true;
  m.handle(keyDown, 49, cmd, false);
  m.bind(keyA);
  m.stopped();
  EXPECT_FALSE(m.holding);
  EXPECT_FALSE(m.swallowedHold);
  EXPECT_EQ(m.binding, keyA);
  EXPECT_TRUE(m.swallowing);  // switches survive a stop
  // The start stays without an end: stopped emits nothing.
  EXPECT_EQ(rec.messages, (std::vector<std::string>{"start"}));
}

// Checks which bind commands give a binding. A missing key code or a bad modifier name gives none,
// and matcher.bind would then take that as a removal.
TEST(Binding, FromCommand) {
  auto cmdOf = [](std::optional<std::string> kind, std::optional<int64_t> key, std::optional<std::string> modifier,
                  std::optional<std::vector<std::string>> modifiers) {
    InputCommand c;
    // Binding::from does not read the type; it is set only to make the command complete.
    c.type = "bind";
    c.kind = kind;
    c.keyCode = key;
    c.modifier = modifier;
    c.modifiers = modifiers;
    return c;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    InputCommand command;
    std::optional<Binding> binding;
  };
  // Repeated names are merged by OR: command, shift, command gives 0x120000. A kind other than
  // "modifier" makes a key binding and its `modifier` field is ignored, just as a modifier binding
  // ignores the `modifiers` list. Names are case-sensitive, and a negative key code is kept as
  // given.
  const Case cases[] = {
      {"no key code", cmdOf(std::nullopt, std::nullopt, std::nullopt, V{"command"}), std::nullopt},
      {"key with modifiers", cmdOf(std::nullopt, 49, std::nullopt, V{"command", "shift", "command"}),
       Binding{Binding::Kind::key, 49, cmd | shift}},
      {"key of another kind", cmdOf("other", 49, "fn", V{"option", "control"}), Binding{Binding::Kind::key, 49, opt | ctl}},
      {"key without modifiers", cmdOf(std::nullopt, -1, std::nullopt, std::nullopt), Binding{Binding::Kind::key, -1, 0}},
      {"fn among modifiers", cmdOf(std::nullopt, 49, std::nullopt, V{"fn"}), std::nullopt},
      {"unknown modifier name", cmdOf(std::nullopt, 49, std::nullopt, V{"Command"}), std::nullopt},
      {"modifier", cmdOf("modifier", 61, "option", std::nullopt), Binding{Binding::Kind::modifier, 61, opt}},
      {"fn modifier", cmdOf("modifier", 63, "fn", std::nullopt), Binding{Binding::Kind::modifier, 63, flag::fn}},
      {"modifier without name", cmdOf("modifier", 61, std::nullopt, V{"option"}), std::nullopt},
      {"modifier of unknown name", cmdOf("modifier", 61, "alt", std::nullopt), std::nullopt},
  };
  // Compares kind, key code and flags together, and an expected std::nullopt matches only a
  // refused command.
  for (const auto& c : cases) EXPECT_EQ(Binding::from(c.command), c.binding) << c.name;
}

}  // namespace
}  // namespace tactilo
