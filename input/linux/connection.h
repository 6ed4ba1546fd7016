// The display connection under the desktop: opening and giving it up, the
// extensions the program needs, its own window and atoms, and waiting for one
// answer while every other event goes on being handled.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace tactilo::x11 {

using Clock = std::chrono::steady_clock;

// How long one answer of another client (a selection conversion, one chunk
// of an incremental transfer) may take.
constexpr auto replyLimit = std::chrono::seconds(2);

struct Atoms {
  Atom clipboard, targets, multiple, timestamp, del, saveTargets, incr, utf8, textPlain, text,
      selection, clock, manager, atomPair, saved;
};

// XInput 2.2 or later; `opcode` gets the extension's major opcode.
bool hasXi22(Display* dpy, int& opcode);
bool hasXTest(Display* dpy);
// Errors come back as the requests' results; the I/O error ends nothing.
void quietErrors();

struct Connection {
  Display* dpy = nullptr;
  Window root = 0;
  Window win = 0;
  Atoms atom{};
  int xiOpcode = -1;
  bool xi22 = false;
  bool xtest = false;
  int fixesEvent = -1;
  bool lost = false;
  // Every event that is not the awaited answer goes here.
  std::function<void(XEvent&)> route;

  // Connects; false when the display does not open or breaks at once.
  bool open();
  // Gives the display up; it is kept, not closed.
  void drop();
  bool usable() const { return dpy && !lost; }
  // Reads events until `pred` takes one (true) or `limit` passes (false).
  bool waitFor(const std::function<bool(const XEvent&)>& pred, XEvent& out, Clock::duration limit);
  // The server's time now, as stamped on a change of our own property.
  Time serverTime();
  std::string atomName(Atom a);
  // Sends the requests that `send` makes and waits until the server has
  // handled them; true when it refused any of them access (a grab that
  // another client holds).
  bool refusesAccess(const std::function<void()>& send);

 private:
  static void onIOExit(Display*, void* self);
  // Displays that broke are kept, not closed: closing writes to a dead socket.
  std::vector<Display*> dead_;
};

}  // namespace tactilo::x11
