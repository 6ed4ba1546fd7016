/*
 * Checks decodeCommand and encodeMessage against tables of literal JSON lines. The decoding tests
 * first settle which lines are accepted at all, then that accepted fields arrive with their
 * values. The encoding tests compare whole output lines byte for byte, so a change in key order,
 * spacing or escaping fails them, and a last test covers text that cannot be serialised.
 */
#include "protocol.h"

#include <gtest/gtest.h>

namespace tactilo {
namespace {

struct DecodeCase {
  const char* line;
  bool valid;
};

TEST(Decode, ValidityOfLines) {
  // The keyCode rows sit on both edges of int64_t: each limit passes and the integer one beyond it
  // fails. 18446744073709551616 is 2^64, too large even for the unsigned branch, so the parser
  // makes it a floating-point number. 49.0 and 4.9e1 are refused for the same reason, although
  // both equal 49. An empty `type` passes because only its JSON type is checked.
  const DecodeCase cases[] = {
      {R"({"type":"paste"})", true},
      {R"({"type":""})", true},
      {R"({"type":"paste","unknown":[1,{"x":2}]})", true},
      {R"({"type":"swallow","on":null})", true},
      {R"({"type":"bind","keyCode":-1})", true},
      {R"({"type":"bind","keyCode":9223372036854775807})", true},
      {R"({"type":"bind","keyCode":-9223372036854775808})", true},
      {R"({"type":"bind","modifiers":null})", true},
      {R"({"type":"bind","modifiers":[]})", true},
      {R"({"Type":"paste"})", false},
      {R"({"type":7})", false},
      {R"({"type":null})", false},
      {R"({})", false},
      {R"(["paste"])", false},
      {R"("paste")", false},
      {R"(7)", false},
      {R"({"type":"paste"} x)", false},
      {R"({"type":"paste")", false},
      {R"({"type":"swallow","on":1})", false},
      {R"({"type":"swallow","on":"true"})", false},
      {R"({"type":"bind","keyCode":"49"})", false},
      {R"({"type":"bind","keyCode":9223372036854775808})", false},
      {R"({"type":"bind","keyCode":-9223372036854775809})", false},
      {R"({"type":"bind","keyCode":18446744073709551616})", false},
      {R"({"type":"bind","keyCode":1.5})", false},
      {R"({"type":"bind","keyCode":49.0})", false},
      {R"({"type":"bind","keyCode":4.9e1})", false},
      {R"({"type":"bind","keyCode":true})", false},
      {R"({"type":"bind","modifiers":["command",1]})", false},
      {R"({"type":"bind","modifiers":"command"})", false},
      {R"({"type":"paste","id":7})", false},
      {R"({"type":"paste","text":["a"]})", false},
      {R"({"type":"paste","restore":"no"})", false},
      {R"({"type":"bind","kind":{}})", false},
      {R"({"type":"bind","modifier":false})", false},
  };
  // The streamed line names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(decodeCommand(c.line).has_value(), c.valid) << c.line;
}

TEST(Decode, FieldsAreRead) {
  auto c = decodeCommand(
      R"({"type":"bind","id":"7","text":"hi","restore":false,"kind":"modifier","keyCode":61,)"
      R"("modifier":"option","modifiers":["shift","command"],"on":true})");
  // ASSERT ends the test here on failure, before the empty optional would be dereferenced below.
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, "bind");
  EXPECT_EQ(c->id, "7");
  EXPECT_EQ(c->text, "hi");
  // Compares the optional with a bool: an absent field is not equal to false, so this also proves
  // that the field was read.
  EXPECT_EQ(c->restore, false);
  EXPECT_EQ(c->kind, "modifier");
  EXPECT_EQ(c->keyCode, 61);
  EXPECT_EQ(c->modifier, "option");
  EXPECT_EQ(c->modifiers, (std::vector<std::string>{"shift", "command"}));
  EXPECT_EQ(c->on, true);

  // Covers both ways to be absent: `id` and `on` are null, `keyCode` is not there.
  auto bare = decodeCommand(R"({"type":"paste","id":null,"on":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->id);
  EXPECT_FALSE(bare->on);
  EXPECT_FALSE(bare->keyCode);
}

TEST(Encode, Messages) {
  const std::pair<OutputMessage, const char*> cases[] = {
      {ReadyData{true, false}, R"({"message_type":"ready","data":{"accessibilityTrusted":true,"tapActive":false}})"},
      {HoldData{HoldTransition::end, true}, R"({"message_type":"hold","data":{"transition":"end","shift":true}})"},
      {HoldData{HoldTransition::start, false}, R"({"message_type":"hold","data":{"transition":"start","shift":false}})"},
      {HoldData{HoldTransition::cancel, false}, R"({"message_type":"hold","data":{"transition":"cancel","shift":false}})"},
      {AccessibilityData{false, false}, R"({"message_type":"accessibility","data":{"trusted":false,"tapActive":false}})"},
      {PasteResultData{"7", false, "untrusted"}, R"({"message_type":"paste_result","data":{"id":"7","ok":false,"error":"untrusted"}})"},
      {PasteResultData{"", true, std::nullopt}, R"({"message_type":"paste_result","data":{"id":"","ok":true}})"},
      {ErrorData{"unknown command: a/b"}, R"({"message_type":"error","data":{"message":"unknown command: a\/b"}})"},
      {ErrorData{"q\"\\\n\x01 é"}, R"({"message_type":"error","data":{"message":"q\"\\\n\u0001 é"}})"},
      {EmptyData{}, R"({"message_type":"escape","data":{}})"},
  };
  for (const auto& [message, json] : cases) EXPECT_EQ(encodeMessage(message), std::string(json) + "\n");
}

TEST(Encode, TextThatIsNotUtf8IsDropped) {
  // The byte 0xFF occurs in no UTF-8 sequence, so strict serialising throws and encodeMessage
  // answers with an empty optional.
  EXPECT_FALSE(encodeMessage(ErrorData{"unknown command: \xff"}));
}

}  // namespace
}  // namespace tactilo
