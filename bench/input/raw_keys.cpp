// The bench's peer of tactilo's key road: a persistent XInput2 client that
// reads the raw key presses and releases of the master devices, as tactilo
// does, and prints one line for each press of the key it is given.
//   tactilo_raw_keys KEY    prints "ready", then "press KEY" per press
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int key = std::stoi(argv[1]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 3;
  int opcode, event, error;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) return 4;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  XEvent ev;
  for (;;) {
    XNextEvent(dpy, &ev);
    if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(dpy, &ev.xcookie)) continue;
    if (ev.xcookie.evtype == XI_RawKeyPress && static_cast<XIRawEvent*>(ev.xcookie.data)->detail == key) {
      std::printf("press %d\n", key);
      std::fflush(stdout);
    }
    XFreeEventData(dpy, &ev.xcookie);
  }
}
