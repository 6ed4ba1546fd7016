#include "tap.h"

namespace tactilo {

bool EventTap::start() {
  if (active_ && desktop_.keysActive()) return true;
  if (active_) {
    // The connection under the tap went away and came back.
    active_ = false;
    matcher.stopped();
  }
  if (!desktop_.startKeys()) return false;
  active_ = true;
  syncGrab();
  return true;
}

void EventTap::stop() {
  if (active_) desktop_.stopKeys();
  active_ = false;
  matcher.stopped();
}

void EventTap::eventTapCallback(uint32_t type, int64_t keyCode, uint64_t flags, bool repeating) {
  if (!active_) return;
  // What to drop was decided ahead by the grab; the answer has no use here.
  matcher.handle(type, keyCode, flags, repeating);
  syncGrab();
}

void EventTap::reconcile(const x11::Desktop::ServerKeys& server) {
  if (!active_) return;
  matcher.reconcile(server.flags, [&server](int64_t keyCode) { return server.isDown(keyCode); });
  syncGrab();
}

void EventTap::syncGrab(bool again) {
  const auto& b = matcher.binding;
  if (active_ && b && b->kind == Binding::Kind::key && matcher.swallowing)
    desktop_.setGrab(std::pair{b->keyCode, b->flags}, again);
  else
    desktop_.setGrab(std::nullopt);
}

}  // namespace tactilo
