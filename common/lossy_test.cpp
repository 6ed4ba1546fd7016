/*
 * Runs lossy over a table of good and broken byte strings and compares the whole results.
 */
#include "lossy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// A rejected sequence costs one mark for each of its bytes: the first is replaced, then each
// continuation byte left behind starts nothing either. So ed a0 80, which decodes to the surrogate
// 0xd800, gives three marks.
TEST(Lossy, EachByteThatStartsNoCharacterIsReplaced) {
  const std::string mark = "\xef\xbf\xbd";
  const LossyCase cases[] = {
      {"plain", "/tmp/a b", "/tmp/a b"},
      {"every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a stray byte", "/tmp/\xff-none", "/tmp/" + mark + "-none"},
      {"a lone continuation", "a\x80z", "a" + mark + "z"},
      {"cut short at the end", "a\xe2\x82", "a" + mark + mark},
      {"cut short by a letter", "\xe2x", mark + "x"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", mark + mark + mark + mark + mark},
      {"a surrogate", "\xed\xa0\x80", mark + mark + mark},
      {"past U+10FFFF", "\xf4\x90\x80\x80", mark + mark + mark + mark},
      {"the last character", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"empty", "", ""},
  };
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::lossy(c.bytes), c.expected);
  }
}

}  // namespace
