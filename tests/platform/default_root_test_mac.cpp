#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/default_root.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::TemporaryFolder;

TEST(DefaultInstallRootTest, IsInTheHomesApplicationSupportAndCreatesNothing) {
  TemporaryFolder folder;
  {
    ScopedVariable home("HOME", folder.path().string());
    // The data home of the XDG rules means nothing here.
    ScopedVariable data("XDG_DATA_HOME", (folder / "data").string());
    EXPECT_EQ(platform::defaultInstallRoot(),
              folder / "Library" / "Application Support" / "Brisvale" / "Client");
  }
  for (const auto& home :
       {std::optional<std::string>("relative/home"), std::optional<std::string>(std::nullopt)}) {
    ScopedVariable unusable("HOME", home);
    try {
      platform::defaultInstallRoot();
      ADD_FAILURE() << "a root without a home: " << home.value_or("(unset)");
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "无法确定用户主目录。");
    }
  }
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace brisvale
