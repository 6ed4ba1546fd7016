// The permission watch: the hotkey tap runs exactly while the program is
// trusted, and the host hears of every change.
#pragma once

#include <functional>
#include <optional>

#include "protocol.h"

namespace tactilo {

class Tap {
 public:
  virtual ~Tap() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual bool active() const = 0;
};

class Accessibility {
 public:
  using Emit = std::function<void(const OutputMessage&)>;
  Accessibility(std::function<bool()> isTrusted, Tap& tap, Emit emit)
      : isTrusted_(std::move(isTrusted)), tap_(tap), emit_(std::move(emit)) {}

  AccessibilityData refresh(bool announce);

 private:
  std::function<bool()> isTrusted_;
  Tap& tap_;
  Emit emit_;
  std::optional<AccessibilityData> reported_;
};

}  // namespace tactilo
