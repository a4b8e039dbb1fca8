#include "platform/content_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisvale::platform {
namespace {

TEST(ContentRangeTest, OnlyTheExactFormOfOneRangeIsRead) {
  struct Case {
    const char* value;
    std::optional<ContentRange> read;
  };
  const Case cases[] = {
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 100-100/101", ContentRange{100, 100, 101}},
      {"bytes 9223372036854775805-9223372036854775806/9223372036854775807",
       ContentRange{9223372036854775805, 9223372036854775806, 9223372036854775807}},
      {"bytes 0-9/9223372036854775808", std::nullopt},  // beyond 64 bits
      {"bytes 00-9/10", std::nullopt},
      {"bytes 0-09/10", std::nullopt},
      {"bytes +0-9/10", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
      {"bytes 0 -9/10", std::nullopt},
      {"bytes  0-9/10", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes=0-9/10", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9/10, 20-29/10", std::nullopt},
      {"bytes 0-9/10 ", std::nullopt},
      {"bytes 5-4/10", std::nullopt},   // last before first
      {"bytes 0-10/10", std::nullopt},  // last beyond the total
      {"bytes 0-9", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseContentRange(c.value), c.read) << c.value;
  }
}

TEST(ContentRangeTest, AnAnswerNamesTheRangeAskedOrIsRefused) {
  const ByteRange asked{100, 50};
  EXPECT_EQ(contentRangeOf(asked, 1000), "bytes 100-149/1000");
  EXPECT_TRUE(isContentRangeOf("bytes 100-149/1000", asked, 1000));
  for (const char* other : {"bytes 101-150/1000", "bytes 100-148/1000", "bytes 100-150/1000",
                            "bytes 100-149/999", "bytes 100-149/01000", "bytes 0-999/1000"}) {
    EXPECT_FALSE(isContentRangeOf(other, asked, 1000)) << other;
  }
}

TEST(ContentRangeTest, TheHeaderIsFoundInAnyLetterCaseAndTrimmed) {
  EXPECT_EQ(contentRangeHeader("Content-Range: bytes 0-9/10\r\n"), "bytes 0-9/10");
  EXPECT_EQ(contentRangeHeader("content-RANGE:\t bytes 0-9/10 \t\n"), "bytes 0-9/10");
  EXPECT_EQ(contentRangeHeader("Content-Range:\r\n"), "");
  EXPECT_EQ(contentRangeHeader("Content-Length: 10\r\n"), std::nullopt);
  EXPECT_EQ(contentRangeHeader("Content-Range-Extra: bytes 0-9/10\r\n"), std::nullopt);
  EXPECT_EQ(contentRangeHeader(" Content-Range: bytes 0-9/10\r\n"), std::nullopt);
  EXPECT_EQ(contentRangeHeader("\r\n"), std::nullopt);
}

}  // namespace
}  // namespace brisvale::platform
