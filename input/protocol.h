// The line protocol: command lines in, envelopes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tactilo {

// One decoded input line; absent optional fields were missing or null.
struct InputCommand {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<bool> restore;
  std::optional<std::string> kind;
  std::optional<int64_t> keyCode;
  std::optional<std::string> modifier;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<bool> on;
};

// None when the line is not one JSON object, lacks a text `type` or holds a
// value of the wrong type.
std::optional<InputCommand> decodeCommand(std::string_view line);

enum class HoldTransition { start, end, cancel };

struct ReadyData {
  bool accessibilityTrusted = false;
  bool tapActive = false;
};
struct HoldData {
  HoldTransition transition = HoldTransition::start;
  bool shift = false;
};
struct AccessibilityData {
  bool trusted = false;
  bool tapActive = false;
  bool operator==(const AccessibilityData&) const = default;
};
struct PasteResultData {
  std::string id;
  bool ok = false;
  std::optional<std::string> error;
};
struct ErrorData {
  std::string message;
};
struct EmptyData {};

// The six messages, in the order ready, hold, accessibility, paste_result,
// error, escape.
using OutputMessage =
    std::variant<ReadyData, HoldData, AccessibilityData, PasteResultData, ErrorData, EmptyData>;

// The envelope's compact JSON and a trailing 0x0A, or none when it cannot be
// serialised (a text that is not UTF-8).
std::optional<std::string> encodeMessage(const OutputMessage& message);

}  // namespace tactilo
