/*
 * Turns key events into hold messages for one binding and tells the caller which events to drop.
 * handle starts and ends holds, reconcile ends one whose release was missed, and both finish
 * through endHold, which also installs a binding that arrived during the hold. stopped clears the
 * hold without a message.
 */
#include "matcher.h"

#include <string>

namespace tactilo {

std::optional<uint64_t> Binding::mask(std::string_view name) {
  if (name == "command") return flag::command;
  if (name == "control") return flag::control;
  if (name == "option") return flag::option;
  if (name == "shift") return flag::shift;
  if (name == "fn") return flag::fn;
  return std::nullopt;
}

std::optional<Binding> Binding::from(const InputCommand& command) {
  if (!command.keyCode) return std::nullopt;
  if (command.kind && *command.kind == "modifier") {
    if (!command.modifier) return std::nullopt;
    auto m = mask(*command.modifier);
    if (!m) return std::nullopt;
    return Binding{Kind::modifier, *command.keyCode, *m};
  }
  uint64_t required = 0;
  if (command.modifiers) {
    for (const auto& name : *command.modifiers) {
      auto m = mask(name);
      // A key binding is compared within fourModifiers, which has no fn bit, so one that required
      // fn could never match.
      if (!m || *m == flag::fn) return std::nullopt;
      required |= *m;
    }
  }
  return Binding{Kind::key, *command.keyCode, required};
}

void Matcher::bind(std::optional<Binding> next) {
  if (holding)
    pending = next;
  else
    binding = next;
}

void Matcher::applyPending() {
  if (!pending) return;
  binding = *pending;
  pending.reset();
}

void Matcher::endHold(HoldTransition transition, bool shift) {
  holding = false;
  swallowedHold = false;
  emit_(HoldData{transition, shift});
  applyPending();
}

bool Matcher::handle(uint32_t type, int64_t keyCode, uint64_t flags, bool repeating) {
  if (type == event::keyDown && keyCode == escapeKeyCode && watchingEscape && !repeating)
    emit_(EmptyData{});
  if (!binding) return false;
  // Copied because endHold may replace the binding while this event is still being handled.
  const Binding b = *binding;

  if (b.kind == Binding::Kind::modifier) {
    if (type == event::keyDown && holding) {
      endHold(HoldTransition::cancel, false);
    } else if (type == event::flagsChanged && !holding) {
      if (keyCode == b.keyCode && (flags & b.flags) == b.flags) {
        holding = true;
        emit_(HoldData{HoldTransition::start, false});
      }
    } else if (type == event::flagsChanged && holding) {
      if ((flags & b.flags) != b.flags) endHold(HoldTransition::end, (flags & flag::shift) != 0);
    }
    return false;
  }

  if (keyCode != b.keyCode) return false;
  if (type == event::keyDown && !holding) {
    // The four modifiers must match exactly: command with shift is 0x120000, not 0x100000, so it
    // starts nothing. Other bits are masked off.
    if (repeating || (flags & flag::fourModifiers) != b.flags) return false;
    holding = true;
    swallowedHold = swallowing;
    emit_(HoldData{HoldTransition::start, false});
    return swallowedHold;
  }
  if (type == event::keyDown && holding) return swallowing || swallowedHold;
  if (type == event::keyUp && holding) {
    // Read before endHold clears it; the key-up follows what was done with the key-down, not the
    // present switch.
    bool dropped = swallowedHold;
    endHold(HoldTransition::end, (flags & flag::shift) != 0);
    return dropped;
  }
  return false;
}

void Matcher::reconcile(uint64_t currentFlags, const std::function<bool(int64_t)>& keyIsDown) {
  if (!holding || !binding) return;
  if (binding->kind == Binding::Kind::key) {
    if (keyIsDown(binding->keyCode)) return;
  } else if ((currentFlags & binding->flags) == binding->flags) {
    return;
  }
  endHold(HoldTransition::end, (currentFlags & flag::shift) != 0);
}

void Matcher::stopped() {
  holding = false;
  swallowedHold = false;
  applyPending();
}

}  // namespace tactilo
