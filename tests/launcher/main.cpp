#include <gtest/gtest.h>

#include <QApplication>

#include "toolkit_warnings.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests at build time needs no display.
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  int failed = 0;
  {
    brisvale::testing::ToolkitWarnings warnings;
    {
      QApplication application(argc, argv);
      failed = RUN_ALL_TESTS();
    }
    // A warning while the application closed counts as well.
    failed = brisvale::testing::ToolkitWarnings::report() != 0 ? 1 : failed;
  }
  return failed;
}
