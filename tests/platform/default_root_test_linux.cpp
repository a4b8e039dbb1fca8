#include <gtest/gtest.h>

#include "platform/default_root.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::ScopedVariable;
using testing::TemporaryFolder;

TEST(DefaultInstallRootTest, FollowsTheDataHomeAndCreatesNothing) {
  TemporaryFolder folder;
  ScopedVariable home("HOME", folder.path().string());
  {
    ScopedVariable data("XDG_DATA_HOME", (folder / "data").string());
    EXPECT_EQ(platform::defaultInstallRoot(), folder / "data" / "Brisvale" / "Client");
  }
  {
    ScopedVariable data("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(platform::defaultInstallRoot(), folder / ".local/share/Brisvale/Client");
  }
  ScopedVariable data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(platform::defaultInstallRoot(), folder / ".local/share/Brisvale/Client");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace brisvale
