// Keys of the desktop: raw key events of the master devices in the program's
// numbering and flags, the passive grab that swallows the bound key, and the
// XTest paste keystroke.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "connection.h"
#include "desktop.h"

namespace tactilo::x11 {

struct Keys {
  explicit Keys(Connection& x, const Desktop::Hooks& hooks) : x(x), hooks(hooks) {}

  Connection& x;
  const Desktop::Hooks& hooks;
  bool active = false;

  // Selects what the keys need of a new connection.
  void opened();
  // The connection went: nothing is held, grabbed or awaited any more.
  void reset();
  // Takes the key events of `ev`; false when they are none of ours.
  bool handle(XEvent& ev);

  bool start();
  void stop();
  void setGrab(std::optional<std::pair<int64_t, uint64_t>> key, bool again);
  bool postPasteKeystroke();
  int resolveKeyCodeForV();

 private:
  void onRaw(bool press, int key);
  // A key event that our active grab took.
  void onGrabbed(bool press, int key);
  void readModifierMap();
  void mappingChanged();
  void retryGrab();
  std::bitset<256> queryKeymap();
  std::bitset<256> queryEveryKeyboard();
  uint64_t flagsOf(const std::bitset<256>& keys) const;
  void grabKey(std::pair<int, unsigned> key, bool on);
  // Grabs `wanted_`; a refusal leaves nothing of it and is written once.
  void takeGrab();

  int xkbEvent_ = -1;
  std::bitset<256> down_;
  std::array<uint64_t, 256> modifierFlags_{};
  std::bitset<256> modifierKey_;
  std::vector<int> modifierKeys_;  // the keys of modifierKey_, looked at per event
  std::bitset<256> liftable_;  // held modifiers that would change the paste keystroke

  struct Posted {
    bool press;
    int key;
    Clock::time_point deadline;
  };
  std::deque<Posted> posted_;
  // The grab that swallowing asks for, whether the server granted it, and
  // the last one whose refusal was written.
  std::optional<std::pair<int, unsigned>> wanted_;
  bool held_ = false;
  std::optional<std::pair<int, unsigned>> reported_;
  // The grab is active, taken by a press of `grabbingKey_`.
  bool grabbing_ = false;
  int grabbingKey_ = 0;
};

}  // namespace tactilo::x11
