// The desktop as the core sees it: one connection, with the keys and the
// clipboard translated over it.
#include "desktop.h"

#include "connection.h"
#include "keys.h"
#include "selection.h"

namespace tactilo::x11 {

struct Desktop::Impl {
  Hooks hooks;
  Connection x;
  Keys keys{x, hooks};
  Selection clip{x};
  // The serial of the next request at the last flush.
  unsigned long flushedAt = 0;

  Impl() {
    x.route = [this](XEvent& ev) { handle(ev); };
  }
  void handle(XEvent& ev) {
    if (!keys.handle(ev)) clip.handle(ev);
  }
  void drop(bool announce = true) {
    if (!x.dpy) return;
    x.drop();
    keys.reset();
    clip.reset();
    if (announce && hooks.lost) hooks.lost();
  }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) { quietErrors(); }

Desktop::~Desktop() = default;

void Desktop::setHooks(Hooks hooks) { impl_->hooks = std::move(hooks); }

int Desktop::fd() const { return impl_->x.dpy ? ConnectionNumber(impl_->x.dpy) : -1; }

bool Desktop::open() {
  Impl& d = *impl_;
  if (d.x.dpy) return true;
  if (!d.x.open()) return false;
  d.clip.opened();
  d.keys.opened();
  XFlush(d.x.dpy);
  if (d.x.lost) {
    d.drop(false);  // a refresh is what opened it: no new refresh for this
    return false;
  }
  return true;
}

bool Desktop::trusted() {
  const Connection& x = impl_->x;
  return x.usable() && x.xi22 && x.xtest;
}

void Desktop::dispatch(bool readable) {
  Impl& d = *impl_;
  if (!d.x.dpy) return;
  // The connection is read once; what comes later wakes the loop again.
  int mode = readable ? QueuedAfterFlush : QueuedAlready;
  if (readable && d.x.usable()) d.flushedAt = NextRequest(d.x.dpy);
  XEvent ev;
  while (d.x.usable() && XEventsQueued(d.x.dpy, mode) > 0) {
    XNextEvent(d.x.dpy, &ev);
    d.handle(ev);
    mode = QueuedAlready;
  }
  if (d.x.lost) d.drop();
}

void Desktop::flush() {
  Impl& d = *impl_;
  // A flush also reads what has arrived: that is handled now, not left
  // queued until the connection next wakes the loop. With no request since
  // the last flush there is nothing to send.
  while (d.x.usable()) {
    if (NextRequest(d.x.dpy) != d.flushedAt) {
      d.flushedAt = NextRequest(d.x.dpy);
      XFlush(d.x.dpy);
    }
    if (XEventsQueued(d.x.dpy, QueuedAlready) == 0) break;
    dispatch(false);
  }
  if (d.x.lost) d.drop();
}

bool Desktop::startKeys() { return trusted() && impl_->keys.start(); }

void Desktop::stopKeys() { impl_->keys.stop(); }

bool Desktop::keysActive() const { return impl_->x.dpy && impl_->keys.active; }

void Desktop::setGrab(std::optional<std::pair<int64_t, uint64_t>> key, bool again) {
  impl_->keys.setGrab(key, again);
}

std::optional<Snapshot> Desktop::snapshot() {
  if (!impl_->x.usable()) return std::nullopt;
  return impl_->clip.snapshot();
}

bool Desktop::writeText(const std::string& text) {
  Impl& d = *impl_;
  if (!d.x.usable()) return false;
  changeCount();  // earlier changes of hands are counted before this one
  if (!d.x.dpy) return false;
  return d.clip.writeText(text);
}

uint64_t Desktop::changeCount() {
  Impl& d = *impl_;
  if (d.x.usable()) {
    XSync(d.x.dpy, False);
    dispatch();
  }
  return d.clip.changes;
}

void Desktop::restore(const Snapshot& saved) {
  if (impl_->x.usable()) impl_->clip.restore(saved);
}

void Desktop::handOverClipboard() {
  if (impl_->x.usable()) impl_->clip.handOver();
}

bool Desktop::postPasteKeystroke() { return trusted() && impl_->keys.postPasteKeystroke(); }

int Desktop::resolveKeyCodeForV() { return impl_->keys.resolveKeyCodeForV(); }

bool probeTrust() {
  quietErrors();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  int opcode;
  bool xi = hasXi22(dpy, opcode);
  bool xtest = hasXTest(dpy);
  XCloseDisplay(dpy);
  return xi && xtest;
}

}  // namespace tactilo::x11
