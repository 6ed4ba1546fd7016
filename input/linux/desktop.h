// The X11 desktop under the hotkey, paste and permission code: raw key events
// of the master devices in the program's key numbering, the passive grab that
// swallows the bound key, the CLIPBOARD selection and the XTest keystroke.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "../clipboard.h"

namespace tactilo::x11 {

// The positional table between X key codes (evdev numbering) and the
// program's key codes; none for a key the other side lacks.
std::optional<int> xKeyFromMac(int64_t keyCode);
std::optional<int64_t> macKeyFromX(int xKeyCode);

// X keys without a place in the table reach the hold machine under a code
// above every real one, so they still cancel a modifier hold.
constexpr int64_t unmappedKeyBase = 0x10000;

class Desktop : public Pasteboard {
 public:
  // The server's own keyboard state, for reconciling after a gap.
  struct ServerKeys {
    uint64_t flags = 0;
    std::bitset<256> down;  // by X key code
    bool isDown(int64_t keyCode) const;  // by the program's key code
  };
  struct Hooks {
    // type: key-down, key-up or flags-changed; flags from the held keys.
    std::function<void(uint32_t type, int64_t keyCode, uint64_t flags, bool repeating)> key;
    // A keyboard came or went: events may have been missed. `now` is the
    // look at every keyboard taken for it.
    std::function<void(const ServerKeys& now)> keyboardChanged;
    // The connection broke; the display is given up.
    std::function<void()> lost;
  };

  Desktop();
  ~Desktop() override;
  void setHooks(Hooks hooks);

  // Connects when not connected; true when connected afterwards.
  bool open();
  // Connected, with XInput 2.2 and XTest.
  bool trusted() override;
  int fd() const;  // -1 while not connected
  // Handles every event already received, and with `readable` those that
  // wait on the connection too; gives the display up when lost.
  void dispatch(bool readable = true);
  // Sends what is buffered, handling whatever arrives meanwhile.
  void flush();

  bool startKeys();
  void stopKeys();
  bool keysActive() const;
  // Grabs exactly this key with exactly these modifier flags, or nothing.
  // A grab that the server refused is asked for again only with `again`
  // (and when the keyboard mapping changes).
  void setGrab(std::optional<std::pair<int64_t, uint64_t>> key, bool again = false);

  std::optional<Snapshot> snapshot() override;
  bool writeText(const std::string& text) override;
  uint64_t changeCount() override;
  void restore(const Snapshot& saved) override;
  // Before the exit: what the program owns goes to the clipboard manager.
  void handOverClipboard();
  bool postPasteKeystroke() override;
  // The X key code that types "v" in the current XKB group, or V's place.
  int resolveKeyCodeForV();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The preflight answer: whether the display opens with XInput 2.2 and XTest.
bool probeTrust();

}  // namespace tactilo::x11
