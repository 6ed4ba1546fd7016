/*
 * Connects to the X server and lets callers wait for one event without losing the others:
 * waitFor() returns the awaited event and passes the rest to route. serverTime() is built on that
 * wait, while refusesAccess() learns of refusals from the process-wide error handler through the
 * shared trap, so quietErrors() must have run first. An I/O error sets lost, which ends any wait.
 */
#include "connection.h"

#include <iterator>
#include <poll.h>

#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace tactilo::x11 {
namespace {

// The requests whose refusals are looked for: those of `display` from
// serial `first` on. Xlib reports errors through one handler per process,
// on the thread that reads the connection, the main thread.
struct {
  // A null display matches no error, so the trap is off between uses.
  Display* display = nullptr;
  unsigned long first = 0;
  bool refused = false;
} trap;

// Returning lets the program go on after any protocol error, where Xlib's default handler would
// exit.
int ignoreErrors(Display* display, XErrorEvent* e) {
  if (display == trap.display && e->serial >= trap.first && e->error_code == BadAccess) trap.refused = true;
  return 0;
}
int quietIOError(Display*) { return 0; }

}  // namespace

bool hasXi22(Display* dpy, int& opcode) {
  int event, error, major = 2, minor = 2;
  return XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) &&
         XIQueryVersion(dpy, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
}

bool hasXTest(Display* dpy) {
  int event, error, major, minor;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor);
}

void quietErrors() {
  XSetErrorHandler(ignoreErrors);
  XSetIOErrorHandler(quietIOError);
}

void Connection::onIOExit(Display*, void* self) { static_cast<Connection*>(self)->lost = true; }

bool Connection::open() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  dpy = display;
  lost = false;
  // Without this handler Xlib ends the process once an I/O error handler returns. It keeps this
  // pointer, so the Connection must not move.
  XSetIOErrorExitHandler(dpy, &Connection::onIOExit, this);
  root = DefaultRootWindow(dpy);
  win = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);

  // The order must match the members of Atoms, which are filled by position below.
  const char* names[] = {"CLIPBOARD", "TARGETS", "MULTIPLE", "TIMESTAMP", "DELETE", "SAVE_TARGETS",
                         "INCR", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT",
                         "TACTILO_SELECTION", "TACTILO_CLOCK", "CLIPBOARD_MANAGER", "ATOM_PAIR",
                         "TACTILO_SAVED"};
  Atom atoms[std::size(names)];
  XInternAtoms(dpy, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
  atom = Atoms{atoms[0], atoms[1], atoms[2],  atoms[3],  atoms[4],  atoms[5],  atoms[6], atoms[7],
               atoms[8], atoms[9], atoms[10], atoms[11], atoms[12], atoms[13], atoms[14]};

  xi22 = hasXi22(dpy, xiOpcode);
  xtest = hasXTest(dpy);
  int event, error;
  fixesEvent = XFixesQueryExtension(dpy, &event, &error) ? event : -1;
  return true;
}

void Connection::drop() {
  if (!dpy) return;
  dead_.push_back(dpy);
  dpy = nullptr;
}

bool Connection::waitFor(const std::function<bool(const XEvent&)>& pred, XEvent& out, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // XPending also flushes pending requests, so the awaited one is sent. The display is tested
    // again each turn because a routed handler may have changed it.
    while (dpy && !lost && XPending(dpy) > 0) {
      XNextEvent(dpy, &out);
      if (pred(out)) return true;
      route(out);
    }
    if (!dpy || lost) return false;
    // Rounded up: 0.3 ms left polls for 1 ms instead of spinning on a zero timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

Time Connection::serverTime() {
  static const unsigned char nothing = 0;
  // Appending zero bytes changes no data but still raises a PropertyNotify carrying the server's
  // time.
  XChangeProperty(dpy, win, atom.clock, XA_STRING, 8, PropModeAppend, &nothing, 0);
  XEvent ev;
  Window w = win;
  Atom a = atom.clock;
  if (waitFor([&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a; },
              ev, replyLimit))
    return ev.xproperty.time;
  return CurrentTime;
}

bool Connection::refusesAccess(const std::function<void()>& send) {
  trap = {dpy, NextRequest(dpy), false};
  send();
  // Waits until errors for everything sent have arrived; reading the flag earlier could miss one.
  XSync(dpy, False);
  bool refused = trap.refused;
  trap = {};
  return refused;
}

std::string Connection::atomName(Atom a) {
  char* name = XGetAtomName(dpy, a);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

}  // namespace tactilo::x11
