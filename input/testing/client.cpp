// A small X client of the tests: a window that pastes on Ctrl+V, a clipboard
// owner, and a clipboard reader. It speaks through lines on standard output.
//   window [--copy TEXT] [--copy-after MS] [--releases]
//                          prints "ready", "press KEY STATE" per key press
//                          (with --releases also "release KEY STATE"), then
//                          "got HEX" per paste; with --copy it then takes the
//                          clipboard and prints "copied"; with --copy-after,
//                          MS milliseconds after each paste keystroke, it
//                          takes the clipboard to serve "copy of " and the
//                          pasted text, and prints "copied"
//   own TARGET=FILE...     owns the clipboard, prints "owned", "cleared" on loss
//   read TARGET            prints the target's bytes as HEX, or "none"
//   targets                prints the offered targets, or "none"
//   keyboard KEY           adds a second keyboard (a new master device),
//                          presses KEY on it, prints "pressed", and removes
//                          the keyboard when its standard input ends
//   watch                  prints "ready", then "owner ID" for every new owner
//                          of the clipboard and "closed" when its owner quits
//   manager [--silent]     a clipboard manager: prints "ready"; asked to save
//                          the clipboard, fetches the targets it is given with
//                          MULTIPLE, answers, owns the clipboard with them and
//                          prints "saved TARGET..."; with --silent it never
//                          answers
//   rival WINDOW TEXT      prints "ready", then takes the clipboard, to serve
//                          TEXT, at the time of every property change on
//                          WINDOW: in the instant that its owner takes it too
//   repeats KEY COUNT      records the server's key events, whoever grabs
//                          them: prints "ready", then "repeated" once KEY,
//                          held, was pressed again COUNT times
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/record.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "hex.h"

using tactilo::testing::hex;

namespace {

Display* dpy;
Window win;
Atom clipboard, targetsAtom, incr, utf8, property;
constexpr size_t chunk = 64 * 1024;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void next(XEvent& ev) { XNextEvent(dpy, &ev); }

// The atom's name, or `unknown` when the server knows none.
std::string atomName(Atom a, const char* unknown = "?") {
  char* name = XGetAtomName(dpy, a);
  std::string out = name ? name : unknown;
  if (name) XFree(name);
  return out;
}

// The property's items, packed at their width (format 32 as 4 bytes);
// taken off our window, or only read off another.
std::string readProperty(Window w, Atom prop, Atom& type, int& format) {
  unsigned char* data = nullptr;
  unsigned long count = 0, after = 0;
  std::string out;
  if (XGetWindowProperty(dpy, w, prop, 0, LONG_MAX / 4, w == win, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return out;
  if (data) {
    if (format == 32)
      for (unsigned long i = 0; i < count; ++i) {
        uint32_t v = static_cast<uint32_t>(reinterpret_cast<long*>(data)[i]);
        out.append(reinterpret_cast<char*>(&v), 4);
      }
    else
      out.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
    XFree(data);
  }
  return out;
}

std::string takeProperty(Atom& type, int& format) { return readProperty(win, property, type, format); }

// Takes an answer off our window's `prop`, following an incremental transfer.
std::string takeAnswer(Atom prop, Atom& type) {
  int format;
  std::string out = readProperty(win, prop, type, format);
  if (type != incr) return out;
  out.clear();
  XEvent ev;
  for (;;) {
    next(ev);
    if (ev.type != PropertyNotify || ev.xproperty.atom != prop || ev.xproperty.state != PropertyNewValue) continue;
    std::string piece = readProperty(win, prop, type, format);
    if (piece.empty()) return out;
    out += piece;
  }
}

// Converts and waits for the answer.
bool convert(Atom target, Time time, std::string& out, Atom& type) {
  XConvertSelection(dpy, clipboard, target, property, win, time);
  XEvent ev;
  for (;;) {
    next(ev);
    if (ev.type == SelectionNotify) break;
  }
  if (ev.xselection.property == None) return false;
  out = takeAnswer(property, type);
  return true;
}

struct Served {
  std::string type;
  std::string bytes;
};
std::map<Atom, Served> served;
struct Transfer {
  Window requestor;
  Atom property, type;
  std::string bytes;
  size_t offset;
  bool done;
};
std::vector<Transfer> transfers;

// The answer to `r`, a refusal until its property is set.
XSelectionEvent replyTo(const XSelectionRequestEvent& r) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = None;
  return reply;
}

void serve(const XSelectionRequestEvent& r) {
  XSelectionEvent reply = replyTo(r);
  Atom prop = r.property != None ? r.property : r.target;
  if (r.target == targetsAtom) {
    std::vector<long> list{static_cast<long>(targetsAtom)};
    for (auto& [atom, data] : served) list.push_back(static_cast<long>(atom));
    XChangeProperty(dpy, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    reply.property = prop;
  } else if (auto it = served.find(r.target); it != served.end()) {
    Atom type = XInternAtom(dpy, it->second.type.c_str(), False);
    const std::string& bytes = it->second.bytes;
    if (bytes.size() > chunk) {
      XSelectInput(dpy, r.requestor, PropertyChangeMask);
      long size = static_cast<long>(bytes.size());
      XChangeProperty(dpy, r.requestor, prop, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
      transfers.push_back({r.requestor, prop, type, bytes, 0, false});
    } else {
      XChangeProperty(dpy, r.requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    reply.property = prop;
  }
  XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(dpy);
}

void onPropertyDeleted(const XPropertyEvent& p) {
  for (auto& t : transfers) {
    if (t.done || t.requestor != p.window || t.property != p.atom) continue;
    size_t length = std::min(chunk, t.bytes.size() - t.offset);
    XChangeProperty(dpy, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.bytes.data() + t.offset), static_cast<int>(length));
    if (length == 0) t.done = true;
    t.offset += length;
    XFlush(dpy);
  }
}

Time now() {
  XChangeProperty(dpy, win, property, XA_STRING, 8, PropModeAppend, reinterpret_cast<const unsigned char*>(""), 0);
  XEvent ev;
  for (;;) {
    next(ev);
    if (ev.type == PropertyNotify && ev.xproperty.window == win) return ev.xproperty.time;
  }
}

struct Repeats {
  unsigned key;
  int wanted;
  bool down = false;
  int seen = 0;
};

void onRecorded(XPointer closure, XRecordInterceptData* data) {
  auto& r = *reinterpret_cast<Repeats*>(closure);
  if (data->category == XRecordStartOfData) say("ready");
  if (data->category == XRecordFromServer) {
    auto* event = reinterpret_cast<const xEvent*>(data->data);
    if (event->u.u.detail == r.key) {
      bool press = event->u.u.type == KeyPress;
      if (press && r.down && ++r.seen == r.wanted) say("repeated");
      r.down = press;
    }
  }
  XRecordFreeData(data);
}

// The server's autorepeat comes to a key grab too: only a recording sees
// every repeat.
int repeats(unsigned key, int count) {
  int major, minor;
  if (!XRecordQueryVersion(dpy, &major, &minor)) return 5;
  Display* data = XOpenDisplay(nullptr);
  if (!data) return 3;
  XRecordRange* range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec everyone = XRecordAllClients;
  XRecordContext context = XRecordCreateContext(dpy, 0, &everyone, 1, &range, 1);
  XSync(dpy, False);
  Repeats state{key, count};
  XRecordEnableContext(data, context, onRecorded, reinterpret_cast<XPointer>(&state));
  return 0;
}

// Serves the clipboard until it is lost, or forever.
int serveLoop(bool exitOnClear) {
  XEvent ev;
  for (;;) {
    next(ev);
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) onPropertyDeleted(ev.xproperty);
    if (ev.type == SelectionClear) {
      say("cleared");
      if (exitOnClear) return 0;
    }
  }
}

int window(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  std::string copy;
  bool copying = false, releases = false;
  std::optional<std::chrono::milliseconds> copyAfter;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--copy") == 0 && i + 1 < argc) {
      copying = true;
      copy = argv[++i];
    } else if (std::strcmp(argv[i], "--copy-after") == 0 && i + 1 < argc) {
      copyAfter = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--releases") == 0) {
      releases = true;
    }
  }
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask);
  XMapWindow(dpy, win);
  XEvent ev;
  for (;;) {
    next(ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XSync(dpy, False);
  say("ready");
  // The copy that --copy-after makes: when (never at the maximum), and once
  // the paste came, what.
  const auto never = Clock::time_point::max();
  auto copyAt = never;
  std::optional<std::string> copyText;
  auto takeClipboard = [](const std::string& text) {
    served[utf8] = {"UTF8_STRING", text};
    // At the server's time, not the paste's: on a loaded machine the copy
    // may come after tactilo's restore, and must not lose to it as older.
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    XFlush(dpy);
    say("copied");
  };
  for (;;) {
    if (copyAt != never && copyText) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(copyAt - Clock::now()).count();
      if (left > 0 && XPending(dpy) == 0) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
      }
      if (Clock::now() >= copyAt) {
        takeClipboard(*copyText);
        copyAt = never;
        copyText.reset();
        continue;
      }
      if (XPending(dpy) == 0) continue;
    }
    next(ev);
    if (ev.type == KeyPress) {
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      say("press " + std::to_string(ev.xkey.keycode) + " " + std::to_string(ev.xkey.state));
      if ((sym == XK_v || sym == XK_V) && (ev.xkey.state & ControlMask)) {
        XConvertSelection(dpy, clipboard, utf8, property, win, ev.xkey.time);
        if (copyAfter) copyAt = Clock::now() + *copyAfter;
      }
    } else if (ev.type == KeyRelease && releases) {
      say("release " + std::to_string(ev.xkey.keycode) + " " + std::to_string(ev.xkey.state));
    } else if (ev.type == SelectionNotify) {
      std::string got = "none", text;
      if (ev.xselection.property != None) {
        Atom type;
        int format;
        text = takeProperty(type, format);
        got = hex(text);
      }
      say("got " + got);
      if (copying) {
        takeClipboard(copy);
        copying = false;
      }
      if (copyAt != never) copyText = "copy of " + text;
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      onPropertyDeleted(ev.xproperty);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return 3;
  win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0xffffff);
  XSelectInput(dpy, win, PropertyChangeMask);
  clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  targetsAtom = XInternAtom(dpy, "TARGETS", False);
  incr = XInternAtom(dpy, "INCR", False);
  utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  property = XInternAtom(dpy, "TEST_CLIENT", False);
  std::string mode = argv[1];
  if (mode == "window") return window(argc, argv);
  if (mode == "own") {
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      auto eq = arg.find('=');
      std::ifstream in(arg.substr(eq + 1), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      served[XInternAtom(dpy, arg.substr(0, eq).c_str(), False)] = {arg.substr(0, eq), bytes};
    }
    XSetSelectionOwner(dpy, clipboard, win, now());
    if (XGetSelectionOwner(dpy, clipboard) != win) return 4;
    say("owned");
    return serveLoop(true);
  }
  if (mode == "read" && argc >= 3) {
    std::string out;
    Atom type;
    bool ok = XGetSelectionOwner(dpy, clipboard) != None &&
              convert(XInternAtom(dpy, argv[2], False), now(), out, type);
    say(ok ? hex(out) : "none");
    return 0;
  }
  if (mode == "keyboard" && argc >= 3) {
    // Named after the process, so that several can be there at once.
    std::string probe = "probe" + std::to_string(::getpid());
    XIAddMasterInfo add{XIAddMaster, probe.data(), True, True};
    XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(dpy, False);
    int count = 0, master = -1, slave = -1;
    XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      std::string name = devices[i].name;
      if (name == probe + " keyboard") master = devices[i].deviceid;
      if (name == probe + " XTEST keyboard") slave = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    if (master < 0 || slave < 0) return 6;
    XDevice* device = XOpenDevice(dpy, static_cast<XID>(slave));
    if (!device) return 7;
    XTestFakeDeviceKeyEvent(dpy, device, static_cast<unsigned>(std::stoi(argv[2])), True, nullptr, 0, CurrentTime);
    XSync(dpy, False);
    say("pressed");
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    XCloseDevice(dpy, device);
    XIRemoveMasterInfo remove{XIRemoveMaster, master, XIFloating, 0, 0};
    XIChangeHierarchy(dpy, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(dpy, False);
    say("removed");
    return 0;
  }
  if (mode == "watch") {
    int fixesEvent, fixesError;
    if (!XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) return 5;
    XFixesSelectSelectionInput(dpy, win, clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionClientCloseNotifyMask);
    XSync(dpy, False);
    say("ready");
    XEvent ev;
    for (;;) {
      next(ev);
      if (ev.type != fixesEvent + XFixesSelectionNotify) continue;
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.subtype == XFixesSetSelectionOwnerNotify)
        say("owner " + std::to_string(n.owner));
      else
        say("closed");
    }
  }
  if (mode == "manager") {
    bool silent = argc >= 3 && std::strcmp(argv[2], "--silent") == 0;
    Atom manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
    Atom saveTargets = XInternAtom(dpy, "SAVE_TARGETS", False);
    Atom multiple = XInternAtom(dpy, "MULTIPLE", False);
    Atom atomPair = XInternAtom(dpy, "ATOM_PAIR", False);
    XSetSelectionOwner(dpy, manager, win, now());
    if (XGetSelectionOwner(dpy, manager) != win) return 4;
    say("ready");
    XEvent ev;
    for (;;) {
      next(ev);
      if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) onPropertyDeleted(ev.xproperty);
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent r = ev.xselectionrequest;
      if (r.selection == clipboard) {
        serve(r);
        continue;
      }
      if (r.selection != manager || r.target != saveTargets || silent) continue;
      Atom type;
      int format;
      std::string list = readProperty(r.requestor, r.property, type, format);
      std::vector<long> pairs;
      for (size_t i = 0; i + 4 <= list.size(); i += 4) {
        uint32_t target;
        std::memcpy(&target, list.data() + i, 4);
        pairs.push_back(static_cast<long>(target));
        pairs.push_back(static_cast<long>(XInternAtom(dpy, ("SAVED_" + std::to_string(i / 4)).c_str(), False)));
      }
      XChangeProperty(dpy, win, property, atomPair, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size() / 2 * 2));
      XSelectionEvent reply = replyTo(r);
      std::string names, answered;
      if (convert(multiple, r.time, answered, type)) {
        for (size_t i = 0; i + 8 <= answered.size(); i += 8) {
          uint32_t target, into;
          std::memcpy(&target, answered.data() + i, 4);
          std::memcpy(&into, answered.data() + i + 4, 4);
          if (into == None) continue;
          std::string bytes = takeAnswer(into, type);
          served[target] = {atomName(type, ""), bytes};
          names += " " + atomName(target);
        }
        reply.property = r.property;
      }
      XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
      XFlush(dpy);
      say("saved" + names);
    }
  }
  if (mode == "rival" && argc >= 4) {
    Window other = static_cast<Window>(std::stoul(argv[2]));
    served[utf8] = {"UTF8_STRING", argv[3]};
    XSelectInput(dpy, other, PropertyChangeMask);
    XSync(dpy, False);
    say("ready");
    XEvent ev;
    for (;;) {
      next(ev);
      if (ev.type == PropertyNotify && ev.xproperty.window == other) {
        XSetSelectionOwner(dpy, clipboard, win, ev.xproperty.time);
        XFlush(dpy);
      } else if (ev.type == SelectionRequest) {
        serve(ev.xselectionrequest);
      }
    }
  }
  if (mode == "repeats" && argc >= 4)
    return repeats(static_cast<unsigned>(std::stoi(argv[2])), std::stoi(argv[3]));
  if (mode == "targets") {
    std::string out;
    Atom type;
    if (XGetSelectionOwner(dpy, clipboard) == None || !convert(targetsAtom, now(), out, type)) {
      say("none");
      return 0;
    }
    std::string names;
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
      uint32_t atom;
      std::memcpy(&atom, out.data() + i, 4);
      names += (names.empty() ? "" : " ") + atomName(atom);
    }
    say(names);
    return 0;
  }
  return 2;
}
