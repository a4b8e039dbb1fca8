#include "archive/tool_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <system_error>

#include "manifest/release.hpp"
#include "support/fake_tools.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::FakeTool;
using testing::makeFakeTool;
using testing::TemporaryFolder;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

std::string failureOf(const fs::path& tool, const std::vector<std::string>& arguments = {}) {
  try {
    run(tool, arguments);
  } catch (const UpdateFailure& failure) {
    return failure.message();
  }
  ADD_FAILURE() << tool << " did not fail";
  return {};
}

TEST(RunTest, FailureShowsExactlyTheFirst800BytesWithACutCharacterReplaced) {
  TemporaryFolder folder;
  // "中" is three bytes; it starts at byte 799, so the cut at 800 falls inside it.
  std::string out = std::string(798, 'a') + "\n中" + std::string(1000, 'b');
  std::string err(5000 - out.size(), 'e');
  fs::path tool =
      makeFakeTool(folder.path(), "tool", FakeTool{.out = out, .err = err, .exitStatus = 1});
  EXPECT_EQ(failureOf(tool), kCheckFailed + std::string(798, 'a') + "\n" + kReplacement);
}

TEST(RunTest, EveryFailedEndIsAFailureWithTheUntrimmedOutput) {
  struct Case {
    FakeTool tool;
    std::string message;
  };
  const std::vector<Case> cases{
      {FakeTool{.exitStatus = 1}, kCheckFailed},
      {FakeTool{.out = " bad \n", .err = "worse\n", .exitStatus = 9},
       kCheckFailed + std::string(" bad \nworse\n")},
      {FakeTool{.out = "partial", .signal = SIGKILL}, kCheckFailed + std::string("partial")},
      {FakeTool{.signal = SIGTERM}, kCheckFailed},
      // Ill-formed output is replaced, never passed on.
      {FakeTool{.out = "\xFF\xC3(", .exitStatus = 2},
       kCheckFailed + std::string(kReplacement) + kReplacement + "("},
  };
  TemporaryFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failureOf(makeFakeTool(folder.path(), "tool", c.tool)), c.message);
  }
}

TEST(RunTest, SuccessReturnsAllOutputOfBothStreamsDecoded) {
  TemporaryFolder folder;
  std::string many(5000, 'x');
  fs::path tool = makeFakeTool(folder.path(), "tool",
                               FakeTool{.out = "名字\n" + many + "\xE4\xB8", .err = "warning\n"});
  EXPECT_EQ(run(tool, {}), "名字\n" + many + kReplacement + "warning\n");
  EXPECT_EQ(run(makeFakeTool(folder.path(), "quiet", FakeTool{}), {}), "");
}

TEST(RunTest, ArgumentsArriveAsTheyAreWithNoShell) {
  TemporaryFolder folder;
  fs::path tool = makeFakeTool(folder.path(), "tool", FakeTool{.echoArguments = true});
  std::vector<std::string> arguments{"with space", "$HOME", "*",         "a;b|c&&d",
                                     "'\"`x`",     "",      "new\nline", "-Z"};
  EXPECT_EQ(run(tool, arguments), "[with space][$HOME][*][a;b|c&&d]['\"`x`][][new\nline][-Z]");
}

TEST(RunTest, AToolThatCannotStartThrowsThePlatformError) {
  TemporaryFolder folder;
  testing::writeFile(folder / "not-executable", "#!/bin/sh\n");
  struct Case {
    fs::path tool;
    std::errc error;
  };
  for (const Case& c : {Case{folder / "missing", std::errc::no_such_file_or_directory},
                        Case{folder / "not-executable", std::errc::permission_denied},
                        Case{folder.path(), std::errc::permission_denied}}) {
    SCOPED_TRACE(c.tool);
    try {
      run(c.tool, {"x"});
      ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), c.error);
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.tool.string()));
    }
  }
}

}  // namespace
}  // namespace brisvale
