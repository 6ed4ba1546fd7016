#include "keys.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../matcher.h"
#include "../output.h"

namespace tactilo::x11 {
namespace {

// Our own keystrokes are matched to their raw events within this time.
constexpr auto ownEventLimit = std::chrono::seconds(2);

// The X key under a key code of the hold machine, the codes of unmapped
// keys included.
std::optional<int> xKeyOf(int64_t keyCode) {
  if (keyCode >= unmappedKeyBase && keyCode < unmappedKeyBase + 256) {
    int key = static_cast<int>(keyCode - unmappedKeyBase);
    if (!macKeyFromX(key)) return key;
    return std::nullopt;  // a mapped key never reaches the machine this way
  }
  return xKeyFromMac(keyCode);
}

}  // namespace

bool Desktop::ServerKeys::isDown(int64_t keyCode) const {
  auto key = xKeyOf(keyCode);
  return key && down[static_cast<size_t>(*key)];
}

void Keys::opened() {
  // Changes of the keyboard mapping come as XKB events to a client that
  // uses XKB, as Xlib does by itself.
  int opcode, error, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(x.dpy, &opcode, &xkbEvent_, &error, &major, &minor)) {
    const unsigned changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(x.dpy, XkbUseCoreKbd, changes, changes);
    // Under the grab the bound key comes as core events, where each repeat
    // of a held key would otherwise be a release and a press: an end and a
    // new start of the hold.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(x.dpy, True, &detectable);
  } else {
    xkbEvent_ = -1;
  }
  if (x.xi22) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    XISelectEvents(x.dpy, x.root, &mask, 1);
  }
  readModifierMap();
}

void Keys::reset() {
  active = false;
  grabbing_ = false;
  posted_.clear();
  wanted_.reset();
  held_ = false;
  reported_.reset();
  down_.reset();
}

void Keys::readModifierMap() {
  modifierFlags_.fill(0);
  modifierKey_.reset();
  modifierKeys_.clear();
  liftable_.reset();
  XModifierKeymap* map = XGetModifierMapping(x.dpy);
  if (!map) return;
  const uint64_t rowFlags[8] = {flag::shift, 0, flag::control, flag::option, 0, 0, flag::command, 0};
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      int key = map->modifiermap[row * map->max_keypermod + i];
      if (key <= 0 || key > 255) continue;
      if (!modifierKey_[key]) modifierKeys_.push_back(key);
      modifierKey_.set(key);
      modifierFlags_[key] |= rowFlags[row];
      if (row != LockMapIndex && row != Mod2MapIndex) liftable_.set(key);
    }
  }
  XFreeModifiermap(map);
}

std::bitset<256> Keys::queryKeymap() {
  char bytes[32] = {};
  XQueryKeymap(x.dpy, bytes);
  std::bitset<256> keys;
  for (int k = 0; k < 256; ++k)
    if (bytes[k / 8] & (1 << (k % 8))) keys.set(k);
  return keys;
}

std::bitset<256> Keys::queryEveryKeyboard() {
  // The core keymap is that of the core keyboard alone; raw events come from
  // every master, so the keys of the keyboards under other masters count too.
  std::bitset<256> keys = queryKeymap();
  int count = 0;
  XIDeviceInfo* devices = x.xi22 ? XIQueryDevice(x.dpy, XIAllDevices, &count) : nullptr;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    XDevice* device = XOpenDevice(x.dpy, static_cast<XID>(devices[i].deviceid));
    if (!device) continue;
    if (XDeviceState* state = XQueryDeviceState(x.dpy, device)) {
      auto* entry = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (entry->c_class == KeyClass) {
          auto* key = reinterpret_cast<XKeyState*>(entry);
          for (int k = 0; k < std::min<int>(256, key->num_keys); ++k)
            if (key->keys[k / 8] & (1 << (k % 8))) keys.set(static_cast<size_t>(k));
        }
        entry = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(entry) + entry->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(x.dpy, device);
  }
  if (devices) XIFreeDeviceInfo(devices);
  return keys;
}

uint64_t Keys::flagsOf(const std::bitset<256>& keys) const {
  uint64_t flags = 0;
  for (int k : modifierKeys_)
    if (keys[k]) flags |= modifierFlags_[k];
  return flags;
}

void Keys::mappingChanged() {
  readModifierMap();
  retryGrab();
}

void Keys::retryGrab() {
  // The client that held the key may have let it go with the old mapping.
  if (wanted_ && !held_) takeGrab();
}

void Keys::onRaw(bool press, int key) {
  auto now = Clock::now();
  while (!posted_.empty() && posted_.front().deadline < now) posted_.pop_front();
  if (!posted_.empty() && posted_.front().press == press && posted_.front().key == key) {
    posted_.pop_front();
    return;
  }
  if (key < 0 || key > 255) return;
  bool repeating = press && down_[key];
  down_.set(key, press);
  auto mac = macKeyFromX(key);
  int64_t code = mac ? *mac : unmappedKeyBase + key;
  uint32_t type = modifierKey_[key] ? event::flagsChanged : (press ? event::keyDown : event::keyUp);
  if (type == event::flagsChanged) repeating = false;
  if (hooks.key) hooks.key(type, code, flagsOf(down_), repeating);
}

bool Keys::handle(XEvent& ev) {
  if (ev.type == GenericEvent && ev.xcookie.extension == x.xiOpcode) {
    if (!XGetEventData(x.dpy, &ev.xcookie)) return true;
    int type = ev.xcookie.evtype;
    int detail = 0;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
      detail = static_cast<XIRawEvent*>(ev.xcookie.data)->detail;
    XFreeEventData(x.dpy, &ev.xcookie);
    if (!active) return true;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      onRaw(type == XI_RawKeyPress, detail);
    } else if (type == XI_HierarchyChanged) {
      // Keys of a keyboard that went are let go. Nothing is set from the
      // query: a press still queued behind this event is in it already, and
      // would then read as a repeat.
      auto server = queryEveryKeyboard();
      down_ &= server;
      Desktop::ServerKeys now;
      if (!x.lost) now = Desktop::ServerKeys{flagsOf(server), server};
      if (hooks.keyboardChanged) hooks.keyboardChanged(now);
    }
    return true;
  }
  if (xkbEvent_ >= 0 && ev.type == xkbEvent_) {
    auto& xkb = reinterpret_cast<XkbEvent&>(ev);
    if (xkb.any.xkb_type == XkbMapNotify) {
      XkbRefreshKeyboardMapping(&xkb.map);
      mappingChanged();
    } else if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
      // A new description: a layout loaded, or keys that come from another
      // keyboard than the last, which is frequent; so no round trip here
      // unless a refused grab waits for it.
      retryGrab();
    }
    return true;
  }
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      onGrabbed(ev.type == KeyPress, static_cast<int>(ev.xkey.keycode));
      return true;
    case MappingNotify:
      XRefreshKeyboardMapping(&ev.xmapping);
      mappingChanged();
      return true;
    default:
      return false;
  }
}

bool Keys::start() {
  if (active) return true;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  if (XISelectEvents(x.dpy, x.root, &mask, 1) != Success) return false;
  readModifierMap();
  down_ = queryEveryKeyboard();
  posted_.clear();
  XFlush(x.dpy);
  if (x.lost) return false;
  active = true;
  return true;
}

void Keys::stop() {
  setGrab(std::nullopt, false);
  // A grab that a held key made active outlives the passive one; left, it
  // would hold the keyboard still until the program exits.
  if (x.usable() && grabbing_) XUngrabKeyboard(x.dpy, CurrentTime);
  grabbing_ = false;
  if (x.usable() && active) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(x.dpy, x.root, &mask, 1);
    XFlush(x.dpy);
  }
  active = false;
}

void Keys::setGrab(std::optional<std::pair<int64_t, uint64_t>> key, bool again) {
  std::optional<std::pair<int, unsigned>> want;
  if (key && x.dpy && active) {
    if (auto code = xKeyOf(key->first)) {
      unsigned mods = 0;
      if (key->second & flag::shift) mods |= ShiftMask;
      if (key->second & flag::control) mods |= ControlMask;
      if (key->second & flag::option) mods |= Mod1Mask;
      if (key->second & flag::command) mods |= Mod4Mask;
      want = std::pair{*code, mods};
    }
  }
  if (!x.usable() || (want == wanted_ && (held_ || !again))) return;
  if (held_) grabKey(*wanted_, false);
  wanted_ = want;
  held_ = false;
  // A round trip either way: once the command that changed the grab is
  // done, keys of other clients find it in place.
  if (wanted_)
    takeGrab();
  else
    XSync(x.dpy, False);
}

void Keys::takeGrab() {
  held_ = !x.refusesAccess([this] { grabKey(*wanted_, true); });
  if (held_) {
    reported_.reset();
    return;
  }
  grabKey(*wanted_, false);  // the variants that were granted
  if (reported_ != wanted_) {
    writeAll(STDERR_FILENO, "tactilo: the hotkey is not swallowed: another client grabs the same key\n");
    reported_ = wanted_;
  }
}

void Keys::onGrabbed(bool press, int key) {
  // Only while our grab is active: the server then keeps the raw events
  // from the grabbing client and hands it the core ones instead. The press
  // that starts the grab comes both ways and reads as a repeat.
  if (active) onRaw(press, key);
  // The grab holds the keyboard still after each event it hands us. The
  // bound key's presses are kept and the next event is asked for; its
  // release ends the grab by itself. Any other key is handed back to the
  // server, which ends the grab and delivers the key as if there had been
  // none; a later press of the bound key, a repeat too, takes it again.
  if (!grabbing_) {
    grabbing_ = true;
    grabbingKey_ = key;
  }
  if (key == grabbingKey_ && press) {
    XAllowEvents(x.dpy, SyncKeyboard, CurrentTime);
  } else {
    if (key != grabbingKey_) XAllowEvents(x.dpy, ReplayKeyboard, CurrentTime);
    grabbing_ = false;
  }
}

void Keys::grabKey(std::pair<int, unsigned> key, bool on) {
  // Lock and NumLock change the modifier state but not the binding.
  const unsigned variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned v : variants) {
    if (on)
      XGrabKey(x.dpy, key.first, key.second | v, x.root, False, GrabModeAsync, GrabModeSync);
    else
      XUngrabKey(x.dpy, key.first, key.second | v, x.root);
  }
}

int Keys::resolveKeyCodeForV() {
  int fallback = *xKeyFromMac(9);
  if (!x.usable()) return fallback;
  XkbDescPtr xkb = XkbGetMap(x.dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return fallback;
  XkbStateRec state{};
  int group = XkbGetState(x.dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
  int answer = fallback;
  for (int key = xkb->min_key_code; key <= xkb->max_key_code; ++key) {
    int groups = XkbKeyNumGroups(xkb, key);
    if (groups == 0) continue;
    int g = group < groups ? group : group % groups;
    if (XkbKeySymEntry(xkb, key, 0, g) == XK_v) {
      answer = key;
      break;
    }
  }
  XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  return answer;
}

bool Keys::postPasteKeystroke() {
  readModifierMap();
  int v = resolveKeyCodeForV();
  int control = XKeysymToKeycode(x.dpy, XK_Control_L);
  if (control == 0 || v == 0) return false;
  auto held = queryKeymap() & liftable_;
  std::vector<std::pair<bool, int>> steps;
  for (int k = 0; k < 256; ++k)
    if (held[k]) steps.emplace_back(false, k);
  steps.insert(steps.end(), {{true, control}, {true, v}, {false, v}, {false, control}});
  for (int k = 0; k < 256; ++k)
    if (held[k]) steps.emplace_back(true, k);
  auto deadline = Clock::now() + ownEventLimit;
  bool ok = true;
  // Our own grab would take the keystroke from the window it is meant for.
  if (held_) grabKey(*wanted_, false);
  for (auto [press, key] : steps) {
    posted_.push_back(Posted{press, key, deadline});
    ok = XTestFakeKeyEvent(x.dpy, static_cast<unsigned>(key), press, CurrentTime) && ok;
  }
  // The server handles the posted keys before the grab comes back.
  if (held_) takeGrab();
  XFlush(x.dpy);
  return ok && !x.lost;
}

}  // namespace tactilo::x11
