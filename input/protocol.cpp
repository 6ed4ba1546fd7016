/*
 * Turns one line of JSON text into an InputCommand, and an OutputMessage into one line of JSON
 * text. Decoding parses the line, insists on an object with a text `type`, then runs a chain of
 * typed readers that stops at the first value of the wrong type. Encoding visits the variant to
 * get a name and a data object, wraps both in an envelope, serialises it, and then escapes slashes
 * in the finished text. Failure comes back as an empty optional in both directions. The JSON type
 * keeps insertion order, so the order of the assignments is the order of keys on the wire.
 */
#include "protocol.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace tactilo {
namespace {

using Json = nlohmann::ordered_json;

// Each reader answers false when the value has the wrong JSON type; a missing
// or null value leaves the field absent.
bool readText(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const Json& object, const char* key, std::optional<bool>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readInteger(const Json& object, const char* key, std::optional<int64_t>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // The parser stores a non-negative integer as unsigned and a negative one as signed, and
  // is_number_integer accepts both, so the unsigned case has to come first. 9223372036854775808
  // fits uint64_t but is one above the int64_t maximum and is refused here instead of wrapping to
  // a negative number.
  if (it->is_number_unsigned()) {
    auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(value);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  // A number with a fraction or an exponent is no integer, even when it
  // names one: beyond 2^53 its value is not what was written.
  return false;
}

bool readTexts(const Json& object, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  // Collected apart from `out`, so that ["command",1] fails at its second element without leaving
  // a half-filled list behind.
  std::vector<std::string> texts;
  for (const auto& element : *it) {
    if (!element.is_string()) return false;
    texts.push_back(element.get<std::string>());
  }
  out = std::move(texts);
  return true;
}

const char* transitionName(HoldTransition transition) {
  switch (transition) {
    case HoldTransition::start: return "start";
    case HoldTransition::end: return "end";
    case HoldTransition::cancel: return "cancel";
  }
  return "start";
}

struct Payload {
  // Points at a string literal, so nothing has to own or free it.
  const char* type;
  Json data;
};

Payload payloadOf(const OutputMessage& message) {
  // std::visit needs an overload for each alternative: a type added to OutputMessage without one
  // here does not compile.
  struct Visitor {
    Payload operator()(const ReadyData& d) const {
      Json data = Json::object();
      data["accessibilityTrusted"] = d.accessibilityTrusted;
      data["tapActive"] = d.tapActive;
      return {"ready", std::move(data)};
    }
    Payload operator()(const HoldData& d) const {
      Json data = Json::object();
      data["transition"] = transitionName(d.transition);
      data["shift"] = d.shift;
      return {"hold", std::move(data)};
    }
    Payload operator()(const AccessibilityData& d) const {
      Json data = Json::object();
      data["trusted"] = d.trusted;
      data["tapActive"] = d.tapActive;
      return {"accessibility", std::move(data)};
    }
    Payload operator()(const PasteResultData& d) const {
      Json data = Json::object();
      data["id"] = d.id;
      data["ok"] = d.ok;
      // Without an error the key is left out altogether, not written as null.
      if (d.error) data["error"] = *d.error;
      return {"paste_result", std::move(data)};
    }
    Payload operator()(const ErrorData& d) const {
      Json data = Json::object();
      data["message"] = d.message;
      return {"error", std::move(data)};
    }
    Payload operator()(const EmptyData&) const { return {"escape", Json::object()}; }
  };
  return std::visit(Visitor{}, message);
}

}  // namespace

std::optional<InputCommand> decodeCommand(std::string_view line) {
  // The last argument turns exceptions off: malformed input, including text after the closing
  // brace, gives a discarded value, which the next line tests.
  Json object = Json::parse(line.begin(), line.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::nullopt;
  InputCommand command;
  command.type = type->get<std::string>();
  bool ok = readText(object, "id", command.id) && readText(object, "text", command.text) &&
            readBool(object, "restore", command.restore) && readText(object, "kind", command.kind) &&
            readInteger(object, "keyCode", command.keyCode) &&
            readText(object, "modifier", command.modifier) &&
            readTexts(object, "modifiers", command.modifiers) && readBool(object, "on", command.on);
  if (!ok) return std::nullopt;
  return command;
}

std::optional<std::string> encodeMessage(const OutputMessage& message) {
  Payload payload = payloadOf(message);
  Json envelope = Json::object();
  envelope["message_type"] = payload.type;
  envelope["data"] = std::move(payload.data);
  std::string text;
  try {
    // Indent -1 keeps the JSON on one line, and line breaks inside texts come out escaped, so the
    // 0x0A appended below is the only raw one.
    text = envelope.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // Keys and literals never hold a solidus, so every one is inside a text.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    // Done after serialising, since a backslash added earlier would itself be escaped. The text
    // a/b leaves as a\/b, which a JSON parser reads back as a/b.
    if (c == '/') out += '\\';
    out += c;
  }
  out += '\n';
  return out;
}

}  // namespace tactilo
