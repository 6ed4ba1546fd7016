// The hold machine: one key or modifier binding, in the program's own key
// codes and modifier flags, free of any platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "protocol.h"

namespace tactilo {

namespace event {
constexpr uint32_t keyDown = 10;
constexpr uint32_t keyUp = 11;
constexpr uint32_t flagsChanged = 12;
}  // namespace event

namespace flag {
constexpr uint64_t shift = 0x20000;
constexpr uint64_t control = 0x40000;
constexpr uint64_t option = 0x80000;
constexpr uint64_t command = 0x100000;
constexpr uint64_t fn = 0x800000;
constexpr uint64_t fourModifiers = 0x1E0000;
}  // namespace flag

constexpr int64_t escapeKeyCode = 53;

struct Binding {
  enum class Kind { key, modifier };
  Kind kind = Kind::key;
  int64_t keyCode = 0;
  // `required` of a key binding, `mask` of a modifier binding.
  uint64_t flags = 0;

  static std::optional<Binding> from(const InputCommand& command);
  static std::optional<uint64_t> mask(std::string_view name);
  bool operator==(const Binding&) const = default;
};

class Matcher {
 public:
  using Emit = std::function<void(const OutputMessage&)>;
  explicit Matcher(Emit emit) : emit_(std::move(emit)) {}

  std::optional<Binding> binding;
  // Outer optional: a change is pending; inner: the binding it installs.
  std::optional<std::optional<Binding>> pending;
  bool holding = false;
  bool swallowedHold = false;
  bool swallowing = false;
  bool watchingEscape = false;

  // "bind": a new binding waits for the end of a running hold.
  void bind(std::optional<Binding> next);
  // Answers true when the event is to be dropped.
  bool handle(uint32_t type, int64_t keyCode, uint64_t flags, bool repeating);
  // After a gap in the event stream: ends a hold whose key or modifier is no
  // longer down, judged by the current flags and key state.
  void reconcile(uint64_t currentFlags, const std::function<bool(int64_t)>& keyIsDown);
  // The tap went away: a running hold ends without a message.
  void stopped();
  void applyPending();

 private:
  void endHold(HoldTransition transition, bool shift);

  Emit emit_;
};

}  // namespace tactilo
