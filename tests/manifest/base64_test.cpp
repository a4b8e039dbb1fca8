/*
 * Checks decodeBase64 against known pairs, malformed or non-canonical texts it has to reject, and
 * round trips through encodeBase64.
 */
#include "manifest/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brisvale {
namespace {

TEST(Base64Test, StrictAndCanonical) {
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("Zg=="), "f");
  EXPECT_EQ(decodeBase64("Zm8="), "fo");
  EXPECT_EQ(decodeBase64("Zm9v"), "foo");
  EXPECT_EQ(decodeBase64("+/+/"), "\xfb\xff\xbf");
  // "Zh==" and "Zm9=" have valid lengths but non-zero bits beneath the padding.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v=", "Z===", "====", "Zg==Zg==", "Zm 9v",
                          "Zm9v\n", "Zm-_", "Zg=a"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  for (std::size_t length = 0; length < 6; ++length) {
    // Inputs are 6 to 11 bytes long, so each padding length occurs twice.
    std::string bytes = all.substr(250 - length);
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
  }
}

}  // namespace
}  // namespace brisvale
