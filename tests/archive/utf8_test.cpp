#include "archive/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvale {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

TEST(DecodedUTF8Test, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = kReplacement;
  const std::vector<Case> cases{
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xEF\xBB\xBF"
       "é中😀",
       "\xEF\xBB\xBF"
       "é中😀"},
      {"\xF0\x9F\x98", r},  // a cut four-byte character: one
      {"\xF0\x9F\x98"
       "a",
       r + "a"},
      {"\x80\xBF", r + r},                  // lone continuation bytes: one each
      {"\xC0\xAF", r + r},                  // overlong: the lead byte is never valid
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xE4\xB8"
       "\xE4\xB8\xAD",
       r + "中"},  // a cut character before a whole one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decodedUTF8(c.bytes), c.text);
  }
}

TEST(DecodedUTF8Test, FaultsAfterRunsOfAnyLength) {
  // ASCII is passed over in words of eight bytes: a fault must be found at every offset
  // within a word, after well-formed multi-byte text as well as after ASCII.
  std::string bytes;
  std::string text;
  for (std::size_t run = 0; run < 20; ++run) {
    bytes += std::string(run, 'a') + "\xE4\xB8" + "é" + std::string(run % 3, '\xBF');
    text += std::string(run, 'a') + kReplacement + "é";
    for (std::size_t i = 0; i < run % 3; ++i) {
      text += kReplacement;
    }
  }
  EXPECT_EQ(decodedUTF8(bytes), text);
  std::string wellFormed = "名字 " + std::string(100, 'x') + "😀";
  EXPECT_EQ(decodedUTF8(wellFormed), wellFormed);
}

}  // namespace
}  // namespace brisvale
