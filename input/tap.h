// The hotkey tap: the hold machine fed by the desktop's key events.
#pragma once

#include "accessibility.h"
#include "linux/desktop.h"
#include "matcher.h"

namespace tactilo {

class EventTap : public Tap {
 public:
  EventTap(x11::Desktop& desktop, Matcher::Emit emit) : matcher(std::move(emit)), desktop_(desktop) {}

  Matcher matcher;

  bool start() override;
  void stop() override;
  bool active() const override { return active_; }
  // One key event of another client.
  void eventTapCallback(uint32_t type, int64_t keyCode, uint64_t flags, bool repeating);
  // After a keyboard came or went.
  void reconcile(const x11::Desktop::ServerKeys& server);
  // The grab follows the binding and the swallow switch; `again` asks anew
  // for a grab that the server refused.
  void syncGrab(bool again = false);

 private:
  x11::Desktop& desktop_;
  bool active_ = false;
};

}  // namespace tactilo
