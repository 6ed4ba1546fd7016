#include "desktop.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <poll.h>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include "../matcher.h"

namespace tactilo::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// How long one answer of another client (a selection conversion, one chunk
// of an incremental transfer) may take.
constexpr auto replyLimit = std::chrono::seconds(2);
// Our own keystrokes are matched to their raw events within this time.
constexpr auto ownEventLimit = std::chrono::seconds(2);
// Data above this size is served incrementally.
constexpr size_t incrementalChunk = 256 * 1024;

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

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
int quietIOError(Display*) { return 0; }

// XInput 2.2 or later; `opcode` gets the extension's major opcode.
bool hasXi22(Display* dpy, int& opcode) {
  int event, error, major = 2, minor = 2;
  return XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) &&
         XIQueryVersion(dpy, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

bool hasXTest(Display* dpy) {
  int event, error, major, minor;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor);
}

struct Atoms {
  Atom clipboard, targets, multiple, timestamp, del, saveTargets, incr, utf8, textPlain, text,
      selection, clock;
};

}  // namespace

struct Desktop::Impl {
  Hooks hooks;
  Display* dpy = nullptr;
  Window root = 0;
  Window win = 0;
  Atoms atom{};
  int xiOpcode = -1;
  bool xi22 = false;
  bool xtest = false;
  int fixesEvent = -1;
  bool lost = false;
  bool keys = false;

  std::bitset<256> down;
  std::array<uint64_t, 256> modifierFlags{};
  std::bitset<256> modifierKey;
  std::bitset<256> liftable;  // held modifiers that would change the paste keystroke

  struct Posted {
    bool press;
    int key;
    Clock::time_point deadline;
  };
  std::deque<Posted> posted;
  std::optional<std::pair<int, unsigned>> grabbed;

  bool owning = false;
  Time ownedSince = CurrentTime;
  Snapshot served;
  uint64_t changes = 0;
  struct Transfer {
    Window requestor;
    Atom property;
    ClipData data;
    size_t offset;
    Clock::time_point deadline;
  };
  std::vector<Transfer> transfers;

  // Displays that broke are kept, not closed: closing writes to a dead socket.
  std::vector<Display*> dead;

  static void onIOExit(Display*, void* self);
  void drop(bool announce = true);
  void handle(XEvent& ev);
  void onRaw(bool press, int key);
  void readModifierMap();
  std::bitset<256> queryKeymap();
  std::bitset<256> queryEveryKeyboard();
  uint64_t flagsOf(const std::bitset<256>& keys) const;
  template <class Pred>
  bool waitFor(Pred pred, XEvent& out, Clock::duration limit);
  Time serverTime();
  std::optional<ClipData> convert(Atom target, Time time);
  bool readProperty(Window w, Atom property, Atom& type, int& format, std::string& bytes);
  std::string atomName(Atom a);
  void serve(const XSelectionRequestEvent& request);
  bool putData(Window requestor, Atom property, const ClipData& data);
  void sendChunk(Transfer& t);
  void takeOwnership();
  void grabKey(std::pair<int, unsigned> key, bool on);
};

namespace {

std::vector<long> toLongs(const std::string& bytes) {
  std::vector<long> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    out[i] = static_cast<long>(v);
  }
  return out;
}

std::vector<short> toShorts(const std::string& bytes) {
  std::vector<short> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + 2 * i, 2);
  return out;
}

// XChangeProperty takes format-32 items as longs and format-16 items as shorts.
void changeProperty(Display* dpy, Window w, Atom property, Atom type, int format, int mode,
                    const std::string& bytes) {
  if (format == 32) {
    auto items = toLongs(bytes);
    XChangeProperty(dpy, w, property, type, 32, mode,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  } else if (format == 16) {
    auto items = toShorts(bytes);
    XChangeProperty(dpy, w, property, type, 16, mode,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  } else {
    XChangeProperty(dpy, w, property, type, 8, mode,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  }
}

}  // namespace

void Desktop::Impl::onIOExit(Display*, void* self) {
  static_cast<Impl*>(self)->lost = true;
}

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {
  XSetErrorHandler(ignoreErrors);
  XSetIOErrorHandler(quietIOError);
}

Desktop::~Desktop() = default;

void Desktop::setHooks(Hooks hooks) { impl_->hooks = std::move(hooks); }

int Desktop::fd() const { return impl_->dpy ? ConnectionNumber(impl_->dpy) : -1; }

bool Desktop::open() {
  Impl& d = *impl_;
  if (d.dpy) return true;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  d.dpy = dpy;
  d.lost = false;
  XSetIOErrorExitHandler(dpy, &Impl::onIOExit, &d);
  d.root = DefaultRootWindow(dpy);
  d.win = XCreateSimpleWindow(dpy, d.root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, d.win, PropertyChangeMask);

  const char* names[] = {"CLIPBOARD", "TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "SAVE_TARGETS",
                         "INCR", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT",
                         "TACTILO_SELECTION", "TACTILO_CLOCK"};
  Atom atoms[std::size(names)];
  XInternAtoms(dpy, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
  d.atom = Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5],
                 atoms[6], atoms[7], atoms[8], atoms[9], atoms[10], atoms[11]};

  d.xi22 = hasXi22(dpy, d.xiOpcode);
  d.xtest = hasXTest(dpy);
  int event, error;
  d.fixesEvent = -1;
  if (XFixesQueryExtension(dpy, &event, &error)) {
    d.fixesEvent = event;
    XFixesSelectSelectionInput(dpy, d.win, d.atom.clipboard, XFixesSetSelectionOwnerNotifyMask |
                                                                 XFixesSelectionWindowDestroyNotifyMask |
                                                                 XFixesSelectionClientCloseNotifyMask);
  }
  if (d.xi22) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask mask{XIAllDevices, sizeof bits, bits};
    XISelectEvents(dpy, d.root, &mask, 1);
  }
  d.readModifierMap();
  XFlush(dpy);
  if (d.lost) {
    d.drop(false);  // a refresh is what opened it: no new refresh for this
    return false;
  }
  return true;
}

bool Desktop::trusted() {
  Impl& d = *impl_;
  return d.dpy && !d.lost && d.xi22 && d.xtest;
}

void Desktop::Impl::drop(bool announce) {
  if (!dpy) return;
  dead.push_back(dpy);
  dpy = nullptr;
  keys = false;
  owning = false;
  served.clear();
  transfers.clear();
  posted.clear();
  grabbed.reset();
  down.reset();
  changes++;
  if (announce && hooks.lost) hooks.lost();
}

void Desktop::dispatch() {
  Impl& d = *impl_;
  if (!d.dpy) return;
  XEvent ev;
  while (d.dpy && !d.lost && XPending(d.dpy) > 0) {
    XNextEvent(d.dpy, &ev);
    d.handle(ev);
  }
  if (d.lost) d.drop();
}

void Desktop::flush() {
  Impl& d = *impl_;
  if (d.dpy && !d.lost) XFlush(d.dpy);
  if (d.lost) d.drop();
}

void Desktop::Impl::readModifierMap() {
  modifierFlags.fill(0);
  modifierKey.reset();
  liftable.reset();
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return;
  const uint64_t rowFlags[8] = {flag::shift, 0, flag::control, flag::option, 0, 0, flag::command, 0};
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      int key = map->modifiermap[row * map->max_keypermod + i];
      if (key <= 0 || key > 255) continue;
      modifierKey.set(key);
      modifierFlags[key] |= rowFlags[row];
      if (row != LockMapIndex && row != Mod2MapIndex) liftable.set(key);
    }
  }
  XFreeModifiermap(map);
}

std::bitset<256> Desktop::Impl::queryKeymap() {
  char bytes[32] = {};
  XQueryKeymap(dpy, bytes);
  std::bitset<256> keys;
  for (int k = 0; k < 256; ++k)
    if (bytes[k / 8] & (1 << (k % 8))) keys.set(k);
  return keys;
}

std::bitset<256> Desktop::Impl::queryEveryKeyboard() {
  // The core keymap is that of the core keyboard alone; raw events come from
  // every master, so the keys of the keyboards under other masters count too.
  std::bitset<256> keys = queryKeymap();
  int count = 0;
  XIDeviceInfo* devices = xi22 ? XIQueryDevice(dpy, XIAllDevices, &count) : nullptr;
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != XISlaveKeyboard) continue;
    XDevice* device = XOpenDevice(dpy, static_cast<XID>(devices[i].deviceid));
    if (!device) continue;
    if (XDeviceState* state = XQueryDeviceState(dpy, device)) {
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
    XCloseDevice(dpy, device);
  }
  if (devices) XIFreeDeviceInfo(devices);
  return keys;
}

uint64_t Desktop::Impl::flagsOf(const std::bitset<256>& keys) const {
  uint64_t flags = 0;
  for (int k = 0; k < 256; ++k)
    if (keys[k]) flags |= modifierFlags[k];
  return flags;
}

void Desktop::Impl::onRaw(bool press, int key) {
  auto now = Clock::now();
  while (!posted.empty() && posted.front().deadline < now) posted.pop_front();
  if (!posted.empty() && posted.front().press == press && posted.front().key == key) {
    posted.pop_front();
    return;
  }
  if (key < 0 || key > 255) return;
  bool repeating = press && down[key];
  down.set(key, press);
  auto mac = macKeyFromX(key);
  int64_t code = mac ? *mac : unmappedKeyBase + key;
  uint32_t type = modifierKey[key] ? event::flagsChanged : (press ? event::keyDown : event::keyUp);
  if (type == event::flagsChanged) repeating = false;
  if (hooks.key) hooks.key(type, code, flagsOf(down), repeating);
}

void Desktop::Impl::handle(XEvent& ev) {
  if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode) {
    if (!XGetEventData(dpy, &ev.xcookie)) return;
    int type = ev.xcookie.evtype;
    int detail = 0;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
      detail = static_cast<XIRawEvent*>(ev.xcookie.data)->detail;
    XFreeEventData(dpy, &ev.xcookie);
    if (!keys) return;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      onRaw(type == XI_RawKeyPress, detail);
    } else if (type == XI_HierarchyChanged) {
      // Keys of a keyboard that went are let go. Nothing is set from the
      // query: a press still queued behind this event is in it already, and
      // would then read as a repeat.
      auto server = queryEveryKeyboard();
      down &= server;
      ServerKeys now;
      if (!lost) now = ServerKeys{flagsOf(server), server};
      if (hooks.keyboardChanged) hooks.keyboardChanged(now);
    }
    return;
  }
  if (fixesEvent >= 0 && ev.type == fixesEvent + XFixesSelectionNotify) {
    auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    if (notify.selection == atom.clipboard && notify.owner != win) changes++;
    return;
  }
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      // Only while our grab is active: the server then keeps the raw events
      // from the grabbing client and hands it the core ones instead. The
      // press that starts the grab comes both ways and reads as a repeat.
      if (keys) onRaw(ev.type == KeyPress, static_cast<int>(ev.xkey.keycode));
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&ev.xmapping);
      readModifierMap();
      break;
    case SelectionRequest:
      serve(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == atom.clipboard && ev.xselectionclear.window == win) {
        owning = false;
        served.clear();
        changes++;
      }
      break;
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete) {
        auto now = Clock::now();
        for (size_t i = 0; i < transfers.size();) {
          Transfer& t = transfers[i];
          if (t.requestor == ev.xproperty.window && t.property == ev.xproperty.atom) {
            sendChunk(t);
            t.deadline = now + replyLimit * 5;
          }
          // A finished transfer, or one whose requestor went silent.
          if (t.offset == SIZE_MAX || t.deadline < now)
            transfers.erase(transfers.begin() + static_cast<long>(i));
          else
            ++i;
        }
      }
      break;
    default:
      break;
  }
}

template <class Pred>
bool Desktop::Impl::waitFor(Pred pred, XEvent& out, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    while (dpy && !lost && XPending(dpy) > 0) {
      XNextEvent(dpy, &out);
      if (pred(out)) return true;
      handle(out);
    }
    if (!dpy || lost) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

Time Desktop::Impl::serverTime() {
  static const unsigned char nothing = 0;
  XChangeProperty(dpy, win, atom.clock, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XEvent ev;
  Window w = win;
  Atom a = atom.clock;
  if (waitFor([&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a; },
              ev, replyLimit))
    return ev.xproperty.time;
  return CurrentTime;
}

std::string Desktop::Impl::atomName(Atom a) {
  char* name = XGetAtomName(dpy, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

bool Desktop::Impl::readProperty(Window w, Atom property, Atom& type, int& format, std::string& bytes) {
  unsigned char* data = nullptr;
  unsigned long count = 0, after = 0;
  if (XGetWindowProperty(dpy, w, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return false;
  bytes.clear();
  if (data) {
    if (format == 32) {
      auto* items = reinterpret_cast<long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        uint32_t v = static_cast<uint32_t>(items[i]);
        bytes.append(reinterpret_cast<char*>(&v), 4);
      }
    } else if (format == 16) {
      auto* items = reinterpret_cast<short*>(data);
      for (unsigned long i = 0; i < count; ++i) bytes.append(reinterpret_cast<char*>(&items[i]), 2);
    } else {
      bytes.assign(reinterpret_cast<char*>(data), count);
    }
    XFree(data);
  }
  return after == 0 && type != None;
}

std::optional<ClipData> Desktop::Impl::convert(Atom target, Time time) {
  XDeleteProperty(dpy, win, atom.selection);
  XConvertSelection(dpy, atom.clipboard, target, atom.selection, win, time);
  XEvent ev;
  Window w = win;
  Atom sel = atom.clipboard;
  if (!waitFor([&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == sel &&
               e.xselection.target == target;
      }, ev, replyLimit))
    return std::nullopt;
  if (ev.xselection.property == None) return std::nullopt;
  Atom type;
  int format;
  std::string bytes;
  if (!readProperty(win, atom.selection, type, format, bytes)) return std::nullopt;
  if (type == atom.incr) {
    // The owner sends chunks, each after we deleted the one before, and ends
    // with an empty one.
    std::string whole;
    Atom a = atom.selection;
    for (;;) {
      if (!waitFor([&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a &&
                   e.xproperty.state == PropertyNewValue;
          }, ev, replyLimit))
        return std::nullopt;
      std::string chunk;
      if (!readProperty(win, atom.selection, type, format, chunk)) return std::nullopt;
      if (chunk.empty()) break;
      whole += chunk;
    }
    bytes = std::move(whole);
  }
  return ClipData{atomName(target), atomName(type), format, std::move(bytes)};
}

std::optional<Snapshot> Desktop::snapshot() {
  Impl& d = *impl_;
  if (!d.dpy || d.lost) return std::nullopt;
  Window owner = XGetSelectionOwner(d.dpy, d.atom.clipboard);
  if (owner == None) return Snapshot{};
  if (owner == d.win) {
    if (d.owning) return d.served;
    return std::nullopt;
  }
  Time time = d.serverTime();
  auto list = d.convert(d.atom.targets, time);
  if (!list || list->format != 32) return std::nullopt;
  Snapshot saved;
  for (size_t i = 0; i + 4 <= list->bytes.size(); i += 4) {
    uint32_t target;
    std::memcpy(&target, list->bytes.data() + i, 4);
    // Meta-targets are requests, not data.
    if (target == None || target == d.atom.targets || target == d.atom.multiple ||
        target == d.atom.timestamp || target == d.atom.del || target == d.atom.saveTargets)
      continue;
    auto data = d.convert(target, time);
    if (!data) return std::nullopt;
    saved.push_back(std::move(*data));
  }
  if (d.lost) return std::nullopt;
  return saved;
}

void Desktop::Impl::takeOwnership() {
  Time time = serverTime();
  XSetSelectionOwner(dpy, atom.clipboard, win, time);
  ownedSince = time;
  owning = XGetSelectionOwner(dpy, atom.clipboard) == win && !lost;
  if (!owning) served.clear();
  changes++;
}

bool Desktop::writeText(const std::string& text) {
  Impl& d = *impl_;
  if (!d.dpy || d.lost) return false;
  changeCount();  // earlier changes of hands are counted before this one
  if (!d.dpy) return false;
  d.served = {ClipData{"UTF8_STRING", "UTF8_STRING", 8, text},
              ClipData{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text},
              ClipData{"TEXT", "UTF8_STRING", 8, text}};
  d.takeOwnership();
  return d.owning;
}

uint64_t Desktop::changeCount() {
  Impl& d = *impl_;
  if (d.dpy && !d.lost) {
    XSync(d.dpy, False);
    dispatch();
  }
  return d.changes;
}

void Desktop::restore(const Snapshot& saved) {
  Impl& d = *impl_;
  if (!d.dpy || d.lost) return;
  if (saved.empty()) {
    XSetSelectionOwner(d.dpy, d.atom.clipboard, None, d.serverTime());
    d.owning = false;
    d.served.clear();
    d.changes++;
  } else {
    d.served = saved;
    d.takeOwnership();
  }
  XFlush(d.dpy);
}

void Desktop::Impl::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = dpy;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  Atom property = request.property != None ? request.property : request.target;
  if (request.selection == atom.clipboard && owning) {
    if (request.target == atom.targets) {
      std::vector<long> list{static_cast<long>(atom.targets), static_cast<long>(atom.timestamp)};
      for (const auto& d : served) list.push_back(static_cast<long>(XInternAtom(dpy, d.target.c_str(), False)));
      XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (request.target == atom.timestamp) {
      long time = static_cast<long>(ownedSince);
      XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      reply.property = property;
    } else {
      std::string name = atomName(request.target);
      for (const auto& d : served) {
        if (d.target == name) {
          if (putData(request.requestor, property, d)) reply.property = property;
          break;
        }
      }
    }
  }
  XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

bool Desktop::Impl::putData(Window requestor, Atom property, const ClipData& data) {
  Atom type = XInternAtom(dpy, data.type.c_str(), False);
  if (data.bytes.size() <= incrementalChunk) {
    changeProperty(dpy, requestor, property, type, data.format, PropModeReplace, data.bytes);
    return true;
  }
  XSelectInput(dpy, requestor, PropertyChangeMask);
  long size = static_cast<long>(data.bytes.size());
  XChangeProperty(dpy, requestor, property, atom.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
  transfers.push_back(Transfer{requestor, property, data, 0, Clock::now() + replyLimit * 5});
  return true;
}

void Desktop::Impl::sendChunk(Transfer& t) {
  size_t unit = static_cast<size_t>(t.data.format / 8);
  size_t length = std::min(incrementalChunk / unit * unit, t.data.bytes.size() - t.offset);
  changeProperty(dpy, t.requestor, t.property, XInternAtom(dpy, t.data.type.c_str(), False), t.data.format,
                 PropModeReplace, t.data.bytes.substr(t.offset, length));
  // The empty chunk ends the transfer.
  t.offset = length == 0 ? SIZE_MAX : t.offset + length;
}

bool Desktop::startKeys() {
  Impl& d = *impl_;
  if (!trusted()) return false;
  if (d.keys) return true;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  if (XISelectEvents(d.dpy, d.root, &mask, 1) != Success) return false;
  d.readModifierMap();
  d.down = d.queryEveryKeyboard();
  d.posted.clear();
  XFlush(d.dpy);
  if (d.lost) return false;
  d.keys = true;
  return true;
}

void Desktop::stopKeys() {
  Impl& d = *impl_;
  setGrab(std::nullopt);
  if (d.dpy && !d.lost && d.keys) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d.dpy, d.root, &mask, 1);
    XFlush(d.dpy);
  }
  d.keys = false;
}

bool Desktop::keysActive() const { return impl_->dpy && impl_->keys; }

bool Desktop::ServerKeys::isDown(int64_t keyCode) const {
  auto key = xKeyOf(keyCode);
  return key && down[static_cast<size_t>(*key)];
}

void Desktop::setGrab(std::optional<std::pair<int64_t, uint64_t>> key) {
  Impl& d = *impl_;
  std::optional<std::pair<int, unsigned>> want;
  if (key && d.dpy && d.keys) {
    if (auto x = xKeyOf(key->first)) {
      unsigned mods = 0;
      if (key->second & flag::shift) mods |= ShiftMask;
      if (key->second & flag::control) mods |= ControlMask;
      if (key->second & flag::option) mods |= Mod1Mask;
      if (key->second & flag::command) mods |= Mod4Mask;
      want = std::pair{*x, mods};
    }
  }
  if (want == d.grabbed || !d.dpy || d.lost) return;
  if (d.grabbed) d.grabKey(*d.grabbed, false);
  if (want) d.grabKey(*want, true);
  d.grabbed = want;
  // A round trip: once the command that changed the grab is done, keys of
  // other clients find it in place.
  XSync(d.dpy, False);
}

void Desktop::Impl::grabKey(std::pair<int, unsigned> key, bool on) {
  // Lock and NumLock change the modifier state but not the binding.
  const unsigned variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned v : variants) {
    if (on)
      XGrabKey(dpy, key.first, key.second | v, root, False, GrabModeAsync, GrabModeAsync);
    else
      XUngrabKey(dpy, key.first, key.second | v, root);
  }
}

int Desktop::resolveKeyCodeForV() {
  Impl& d = *impl_;
  int fallback = *xKeyFromMac(9);
  if (!d.dpy || d.lost) return fallback;
  XkbDescPtr xkb = XkbGetMap(d.dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb) return fallback;
  XkbStateRec state{};
  int group = XkbGetState(d.dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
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

bool Desktop::postPasteKeystroke() {
  Impl& d = *impl_;
  if (!trusted()) return false;
  d.readModifierMap();
  int v = resolveKeyCodeForV();
  int control = XKeysymToKeycode(d.dpy, XK_Control_L);
  if (control == 0 || v == 0) return false;
  auto held = d.queryKeymap() & d.liftable;
  std::vector<std::pair<bool, int>> steps;
  for (int k = 0; k < 256; ++k)
    if (held[k]) steps.emplace_back(false, k);
  steps.insert(steps.end(), {{true, control}, {true, v}, {false, v}, {false, control}});
  for (int k = 0; k < 256; ++k)
    if (held[k]) steps.emplace_back(true, k);
  auto deadline = Clock::now() + ownEventLimit;
  bool ok = true;
  // Our own grab would take the keystroke from the window it is meant for.
  if (d.grabbed) d.grabKey(*d.grabbed, false);
  for (auto [press, key] : steps) {
    d.posted.push_back(Impl::Posted{press, key, deadline});
    ok = XTestFakeKeyEvent(d.dpy, static_cast<unsigned>(key), press, CurrentTime) && ok;
  }
  if (d.grabbed) {
    // The server handles the posted keys before the next request.
    XSync(d.dpy, False);
    d.grabKey(*d.grabbed, true);
  }
  XFlush(d.dpy);
  return ok && !d.lost;
}

bool probeTrust() {
  XSetErrorHandler(ignoreErrors);
  XSetIOErrorHandler(quietIOError);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  int opcode;
  bool xi = hasXi22(dpy, opcode);
  bool xtest = hasXTest(dpy);
  XCloseDisplay(dpy);
  return xi && xtest;
}

}  // namespace tactilo::x11
