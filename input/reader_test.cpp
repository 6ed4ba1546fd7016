#include "reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tactilo {
namespace {

std::vector<std::string> cut(const std::vector<std::string>& reads) {
  LineCutter cutter;
  std::vector<std::string> lines;
  for (const auto& bytes : reads) cutter.feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST(LineCutter, Cutting) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\nb\nc\n"}, {"a", "b", "c"}},
      {{"ab", "c", "d\n"}, {"abcd"}},
      {{"a\nb"}, {"a"}},                       // an unterminated line waits
      {{"a\r\n"}, {"a"}},
      {{" \t x \t\n"}, {"x"}},
      {{"\n"}, {""}},
      {{" \t\n"}, {""}},
      {{"\xc2\xa0x\xe2\x80\xa8\xe3\x80\x80\n"}, {"x"}},  // NBSP, line separator, ideographic space
      {{"\xc2\x85x\x0b\x0c\n"}, {"x"}},                   // NEL, vertical tab, form feed
      {{"a\xe2\x80\x8b\n"}, {"a\xe2\x80\x8b"}},           // zero-width space is not white space
      {{"\xff\nok\n"}, {"ok"}},                           // invalid UTF-8 dropped, next line served
      {{"\xc0\xaf\n", "\xed\xa0\x80\n", "\xf4\x90\x80\x80\n", "\xe2\x82\n", "y\n"}, {"y"}},
      {{"\xe2\x82", "\xac\n"}, {"\xe2\x82\xac"}},          // a sequence split across reads
      {{"\xf0\x9f\x98\x80\n"}, {"\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.reads), c.lines) << c.reads.front();
}

TEST(LineCutter, LongLineHasNoLimit) {
  std::string big(1 << 20, 'x');
  auto lines = cut({big.substr(0, 1000), big.substr(1000), "\n"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), big.size());
}

}  // namespace
}  // namespace tactilo
