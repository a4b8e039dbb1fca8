#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::lastLine;
using testing::TemporaryFolder;

// The program reads nothing but its built-in settings; its install root follows the data
// home, which each test points at a fresh folder.
class UpdateToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("XDG_DATA_HOME");
    saved_ = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
  }
  void TearDown() override {
    saved_ ? ::setenv("XDG_DATA_HOME", saved_->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }
  testing::ProgramResult update(const std::vector<std::string>& arguments) {
    return testing::runProgram(BRISVALE_UPDATE, arguments);
  }
  fs::path root() const { return folder / "Brisvale" / "Client"; }

  TemporaryFolder folder;
  std::optional<std::string> saved_;
};

TEST_F(UpdateToolTest, StatusOfAFreshAccountCreatesNothing) {
  auto result = update({"status"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "安装目录：" + root().string() + "\n已安装：无\n上一版本：无\n");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(UpdateToolTest, FailuresEndWithTheirOwnTextAndStatusOne) {
  for (const char* verb : {"launch", "verify"}) {
    auto result = update({verb});
    EXPECT_EQ(result.exitStatus, 1) << verb;
    EXPECT_EQ(lastLine(result.err), "尚未安装任何版本。") << verb;
  }
  fs::create_directories(root());
  testing::writeFile(root() / "active.json", "");
  for (const char* verb : {"status", "update", "launch", "verify"}) {
    auto result = update({verb});
    EXPECT_EQ(result.exitStatus, 1) << verb;
    EXPECT_NE(lastLine(result.err).find("[json.exception.parse_error"), std::string::npos)
        << verb << ": " << result.err;
  }
  auto rollback = update({"rollback"});
  EXPECT_EQ(rollback.exitStatus, 1);
  EXPECT_NE(lastLine(rollback.err).find("No such file or directory"), std::string::npos);
}

TEST_F(UpdateToolTest, HelpAndUsageErrors) {
  for (std::vector<std::string> help : std::vector<std::vector<std::string>>{
           {"--help"}, {"update", "--help"}, {"verify", "--help"}}) {
    auto result = update(help);
    EXPECT_EQ(result.exitStatus, 0) << help[0];
    EXPECT_NE(result.out.find("Usage:"), std::string::npos);
  }
  for (std::vector<std::string> wrong : std::vector<std::vector<std::string>>{
           {}, {"upgrade"}, {"update", "now"}, {"status", "--host", "x"}}) {
    EXPECT_EQ(update(wrong).exitStatus, 2) << (wrong.empty() ? "" : wrong[0]);
  }
}

}  // namespace
}  // namespace brisvale
