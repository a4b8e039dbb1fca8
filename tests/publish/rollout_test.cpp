#include "publish/rollout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brisvale {
namespace {

TEST(RolloutShareTest, APercentageIsReadExactlyInBasisPoints) {
  struct Case {
    const char* percent;
    std::int64_t points;
  };
  for (const Case& c : {Case{"0", 0}, Case{"0.1", 10}, Case{"0.01", 1}, Case{"5", 500},
                        Case{"12.25", 1225}, Case{"33.3", 3330}, Case{"99.99", 9999},
                        Case{"100", 10'000}, Case{"100.00", 10'000}, Case{"007", 700}}) {
    EXPECT_EQ(shareInBasisPoints(c.percent), c.points) << c.percent;
  }
  for (const char* refused : {"", "100.01", "101", "1000", "-1", "+5", "1e1", ".5", "5.", "0.001",
                              "5%", " 5", "5,5", "0x10", "nan"}) {
    EXPECT_THROW(shareInBasisPoints(refused), std::runtime_error) << refused;
  }
}

TEST(RolloutShareTest, BasisPointsAreShownAsThePercentageTheyAre) {
  EXPECT_EQ(percentOf(0), "0.00 %");
  EXPECT_EQ(percentOf(10), "0.10 %");
  EXPECT_EQ(percentOf(1225), "12.25 %");
  EXPECT_EQ(percentOf(10'000), "100.00 %");
}

}  // namespace
}  // namespace brisvale
