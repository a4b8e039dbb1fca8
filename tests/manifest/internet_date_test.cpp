/*
 * Checks which date texts parseInternetDate accepts and that offsets and fractions lead to the
 * right instant; a refused text gives an empty result.
 */
#include "manifest/internet_date.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace brisvale {
namespace {

TEST(InternetDateTest, Forms) {
  auto utcNoon = parseInternetDate("2025-06-30T12:00:00.000Z");
  ASSERT_TRUE(utcNoon);
  // Local time minus the offset gives UTC: 20:00 less 8 hours, and 07:30 plus 4 hours 30 minutes,
  // are both 12:00.
  EXPECT_EQ(parseInternetDate("2025-06-30T20:00:00.000+08:00"), utcNoon);
  EXPECT_EQ(parseInternetDate("2025-06-30T07:30:00.000-04:30"), utcNoon);
  // The fraction may have one to nine digits; the list below refuses none and ten.
  EXPECT_EQ(parseInternetDate("2025-06-30T12:00:00.0Z"), utcNoon);
  EXPECT_EQ(parseInternetDate("2025-06-30T12:00:00.000000000Z"), utcNoon);
  EXPECT_EQ(*parseInternetDate("2025-06-30T12:00:00.123Z") - *utcNoon,
            std::chrono::milliseconds(123));
  // 2024 is a leap year; the same day in 2025 is refused below.
  EXPECT_TRUE(parseInternetDate("2024-02-29T23:59:59.999Z"));
  // The whole text must match: upper-case T and Z, fixed field widths, a fraction, a zone with a
  // colon, and no surrounding spaces. The calendar counts too: June 31 and second 60 are refused.
  for (const char* bad : {"2025-06-30T12:00:00Z",
                          "2025-06-30T12:00:00.000",
                          "2025-06-30 12:00:00.000Z",
                          "2025-06-30t12:00:00.000Z",
                          "2025-06-30T12:00:00.000z",
                          "2025-06-30T12:00:00.Z",
                          "2025-06-30T12:00:00.0000000000Z",
                          "2025-06-30T12:00:00.000+0800",
                          "2025-06-30T12:00:00.000+08",
                          "2025-02-29T12:00:00.000Z",
                          "2025-13-01T12:00:00.000Z",
                          "2025-00-01T12:00:00.000Z",
                          "2025-06-31T12:00:00.000Z",
                          "2025-06-30T24:00:00.000Z",
                          "2025-06-30T12:60:00.000Z",
                          "2025-06-30T12:00:60.000Z",
                          "2025-06-30T12:00:00.000+24:00",
                          "25-06-30T12:00:00.000Z",
                          "2025-6-30T12:00:00.000Z",
                          "2025-06-30T12:00:00.000Z ",
                          " 2025-06-30T12:00:00.000Z",
                          "",
                          "+2025-06-30T12:00:00.000Z"}) {
    EXPECT_FALSE(parseInternetDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace brisvale
