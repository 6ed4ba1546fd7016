/*
 * Starts the tap on each trusted refresh, stops it otherwise, and emits the state on change or
 * request after the first refresh.
 */
#include "accessibility.h"

namespace tactilo {

AccessibilityData Accessibility::refresh(bool announce) {
  bool trusted = isTrusted_();
  if (trusted)
    tap_.start();
  else if (tap_.active())
    tap_.stop();
  AccessibilityData now{trusted, tap_.active()};
  if (reported_ && (announce || !(now == *reported_))) emit_(now);
  reported_ = now;
  return now;
}

}  // namespace tactilo
