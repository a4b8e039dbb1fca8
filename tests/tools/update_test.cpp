#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/data_home.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::lastLine;
using testing::readFile;
using testing::TemporaryFolder;

// The program reads nothing but its built-in settings; its install root follows the data
// home, which each test points at a fresh folder.
class UpdateToolTest : public ::testing::Test {
 protected:
  testing::ProgramResult update(const std::vector<std::string>& arguments) {
    return testing::runProgram(BRISVALE_UPDATE, arguments);
  }
  fs::path root() const { return dataHome.root(); }

  TemporaryFolder folder;
  testing::ScopedDataHome dataHome{folder.path()};
};

TEST_F(UpdateToolTest, StatusOfAFreshAccountCreatesNothing) {
  auto result = update({"status"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "安装目录：" + root().string() + "\n已安装：无\n上一版本：无\n");
  // The data home starts empty, so even a created but empty Brisvale folder would fail this.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST_F(UpdateToolTest, FailuresEndWithThePlayersSentenceAndVerboseAddsTheTechnicalText) {
  const std::string damaged = "更新信息或本机已安装版本的记录已损坏。";
  struct Case {
    std::vector<std::string> arguments;
    bool brokenActive;  // an empty "active.json"
    std::string sentence;
    std::string technical;  // a part of the technical text; empty: none follows
  };
  std::vector<Case> cases = {
      {{"launch"}, false, "尚未安装任何版本。", ""},
      {{"-v", "verify"}, false, "尚未安装任何版本。", ""},
      {{"status"}, true, damaged, ""},
      // `update` with a damaged "active.json" goes on to the publisher: not a failure here.
      {{"-v", "launch"}, true, damaged, "[json.exception.parse_error.101]"},
      {{"verify", "--verbose"}, true, damaged, "[json.exception.parse_error.101]"},
      // Nothing installed, so nothing to return to: said so, not as a missing file.
      {{"rollback"}, false, "没有可以切回的上一版本。", ""},
      {{"rollback", "-v"}, false, "没有可以切回的上一版本。", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments.front() + " " + test.arguments.back());
    fs::remove_all(root());
    fs::create_directories(root());
    if (test.brokenActive) {
      testing::writeFile(root() / "active.json", "");
    }
    auto result = update(test.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    std::string expected = test.sentence + "\n";
    if (!test.technical.empty()) {
      EXPECT_NE(lastLine(result.err).find(test.technical), std::string::npos) << result.err;
      expected += lastLine(result.err) + "\n";
    }
    EXPECT_TRUE(result.err.ends_with(expected)) << result.err;
  }
}

// Cases that never reach the network: check reads the install root's builds before it asks
// the publisher, and a damaged "previous.json" ends it there.
TEST_F(UpdateToolTest, StatusAndCheckAsJsonAreOneObjectAlsoOnFailure) {
  const std::string damaged =
      R"("failure":"更新信息或本机已安装版本的记录已损坏。",)"
      R"("failure_detail":"[json.exception.parse_error.101] parse error at line 1, column 2: )"
      R"(syntax error while parsing object key - unexpected end of input; expected string )"
      R"(literal"})";
  const std::string noBuilds =
      R"("installed_build":null,"installed_version":null,"previous_build":null,)"
      R"("previous_version":null,)";
  const std::string nothingOffered =
      R"("offered_build":null,"offered_version":null,"offered_notes":null,)"
      R"("offered_package":null,"update_offered":null,)";
  struct Case {
    const char* command;
    const char* stateFile;  // written as "{" (damaged); nullptr: none
    std::string members;    // after the root, which only status names
    int exitStatus;
  };
  std::vector<Case> cases = {
      {"status", nullptr, noBuilds + R"("failure":null,"failure_detail":null})", 0},
      {"status", "active.json", noBuilds + damaged, 1},
      {"status", "previous.json", noBuilds + damaged, 1},
      {"check", "previous.json", noBuilds + nothingOffered + damaged, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.command) + " " + (test.stateFile ? test.stateFile : "-"));
    fs::remove_all(root());
    if (test.stateFile != nullptr) {
      fs::create_directories(root());
      testing::writeFile(root() / test.stateFile, "{");
    }
    auto result = update({test.command, "--json"});
    EXPECT_EQ(result.exitStatus, test.exitStatus) << result.err;
    const std::string rootMember = std::string(test.command) == "status"
                                       ? R"("root":)" + nlohmann::json(root().string()).dump() + ","
                                       : "";
    EXPECT_EQ(result.out, "{" + rootMember + test.members + "\n");
  }
}

// A damaged "active.json" does not end a check, plain or as JSON: the install would set it
// aside. The answer names no installed build, says what is wrong with the file, and goes on
// to the publisher, here absent, so that both end alike.
TEST_F(UpdateToolTest, CheckAsJsonWithADamagedActiveJsonGoesOnAsThePlainCheck) {
  fs::create_directories(root());
  testing::writeFile(root() / "active.json", "{");
  const std::string unreachable = "找不到更新服务器的地址，请检查网络连接后重试。";
  auto plain = update({"check"});
  EXPECT_EQ(plain.exitStatus, 1);
  EXPECT_EQ(plain.err, unreachable + "\n");

  auto json = update({"check", "--json"});
  EXPECT_EQ(json.exitStatus, plain.exitStatus);
  EXPECT_EQ(json.err, plain.err);
  const auto answer = nlohmann::json::parse(json.out);
  EXPECT_EQ(answer["installed_build"], nullptr);
  EXPECT_EQ(answer["installed_damaged"]["sentence"], "更新信息或本机已安装版本的记录已损坏。");
  EXPECT_THAT(answer["installed_damaged"]["detail"].get<std::string>(),
              ::testing::HasSubstr("[json.exception.parse_error.101]"));
  EXPECT_EQ(answer["previous_build"], nullptr);
  EXPECT_EQ(answer["failure"], unreachable);
  EXPECT_EQ(testing::readFile(root() / "active.json"), "{") << "a check changes nothing";

  // An intact install root's answer does not have the member at all.
  fs::remove(root() / "active.json");
  EXPECT_FALSE(
      nlohmann::json::parse(update({"check", "--json"}).out).contains("installed_damaged"));
}

// update, rollback and verify answer alike: one object, the failure in it and the build as
// far as it could be read, the sentence still last on standard error.
TEST_F(UpdateToolTest, ActionsAsJsonAreOneObjectAlsoOnFailure) {
  const std::string damaged =
      R"("failure":"更新信息或本机已安装版本的记录已损坏。","failure_detail":"[json.exception.)";
  struct Case {
    std::vector<std::string> arguments;
    bool brokenActive;
    std::string start;  // of the answer, which is one line
    std::string sentence;
  };
  const std::string failedNothing = R"({"outcome":"failed","build":null,"version":null,)";
  const std::vector<Case> cases{
      // A damaged "active.json" no longer ends an update, which then meets the absent server.
      {{"update", "--json"},
       true,
       failedNothing + R"("failure":"找不到更新服务器的地址，请检查网络连接后重试。",)",
       "找不到更新服务器的地址，请检查网络连接后重试。"},
      {{"verify", "--json"},
       true,
       failedNothing + damaged,
       "更新信息或本机已安装版本的记录已损坏。"},
      {{"verify", "--json"},
       false,
       failedNothing + R"("failure":"尚未安装任何版本。","failure_detail":"尚未安装任何版本。"})",
       "尚未安装任何版本。"},
      {{"-q", "rollback", "--json"},
       false,
       failedNothing +
           R"("failure":"没有可以切回的上一版本。","failure_detail":"没有可以切回的上一版本。"})",
       "没有可以切回的上一版本。"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments.front() + " " + test.start);
    fs::remove_all(root());
    fs::create_directories(root());
    if (test.brokenActive) {
      testing::writeFile(root() / "active.json", "{");
    }
    auto result = update(test.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.out.starts_with(test.start)) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_EQ(result.err, test.sentence + "\n");
  }
}

// An answer that could not be written is no answer: a script reading it must see a failure.
TEST_F(UpdateToolTest, AnAnswerThatCannotBeWrittenIsAFailure) {
  const std::string sentence = "无法写入标准输出，结果不完整。\n";
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"status"}, {"status", "--json"}, {"--help"}, {"update", "--help"}, {"--version"}}) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    std::vector<std::string> shell = {"-c", R"(exec "$0" "$@" >/dev/full)", BRISVALE_UPDATE};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto result = testing::runProgram("/bin/sh", shell);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, sentence);
  }
}

// A named pipe or a device where a state file belongs reads as a sentence about the file,
// and the tool neither waits on the pipe nor shows the file layer's English.
TEST_F(UpdateToolTest, APipeOrADeviceForAStateFileIsNamedInASentence) {
  for (const char* kind : {"pipe", "device"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(root());
    fs::create_directories(root());
    if (std::string(kind) == "pipe") {
      ASSERT_EQ(::mkfifo((root() / "active.json").c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/null", root() / "active.json");
    }
    auto result = update({"status"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "“active.json”不是普通文件，无法使用。\n");
  }
}

// A damaged state file ends `status` before its first line: no half answer.
TEST_F(UpdateToolTest, AFailingStatusPrintsNothing) {
  fs::create_directories(root());
  testing::writeFile(root() / "active.json", "");
  auto result = update({"status"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
}

// The log is for support only: a state folder that cannot take it changes no answer, no
// exit status and no sentence, and -v still shows its lines.
TEST_F(UpdateToolTest, ALogThatCannotBeWrittenChangesNothingElse) {
  const fs::path writable = folder.path() / "state";
  const fs::path blocked = folder.path() / "not-a-folder";
  testing::writeFile(blocked, "");
  const fs::path log = writable / "Brisvale" / "launcher.log";
  const std::vector<std::vector<std::string>> runs{
      {"status"},           {"status", "--json"}, {"rollback"}, {"rollback", "--json"},
      {"verify", "--json"}, {"launch"},           {"update"},   {"update", "--json"},
      {"-q", "update"}};
  for (const bool damaged : {false, true}) {
    for (const std::vector<std::string>& arguments : runs) {
      SCOPED_TRACE(arguments.back() + (damaged ? " damaged" : ""));
      fs::remove_all(root());
      fs::create_directories(root());
      if (damaged) {
        testing::writeFile(root() / "active.json", "{");  // every run ends before the network
      }
      fs::remove_all(writable);
      testing::ProgramResult logged;
      {
        testing::ScopedVariable state("XDG_STATE_HOME", writable.string());
        logged = update(arguments);
      }
      if (!damaged && arguments.back() == "update") {
        continue;  // would ask the publisher's real host
      }
      EXPECT_NE(readFile(log).find("run.start command="), std::string::npos);
      testing::ScopedVariable state("XDG_STATE_HOME", blocked.string());
      const testing::ProgramResult unlogged = update(arguments);
      EXPECT_EQ(unlogged.exitStatus, logged.exitStatus);
      EXPECT_EQ(unlogged.out, logged.out);
      EXPECT_EQ(unlogged.err, logged.err);
      EXPECT_EQ(fs::file_size(blocked), 0u);
    }
  }
  fs::remove_all(root());
  testing::ScopedVariable state("XDG_STATE_HOME", blocked.string());
  const testing::ProgramResult verbose = update({"-v", "status"});
  EXPECT_EQ(verbose.exitStatus, 0);
  EXPECT_THAT(verbose.err, ::testing::HasSubstr("] run.start command=status"));
  EXPECT_EQ(update({"log"}).out, (blocked / "Brisvale" / "launcher.log").string() + "\n");
}

TEST_F(UpdateToolTest, HelpAndUsageErrors) {
  for (std::vector<std::string> help : std::vector<std::vector<std::string>>{
           {"--help"}, {"update", "--help"}, {"verify", "--help"}}) {
    auto result = update(help);
    EXPECT_EQ(result.exitStatus, 0) << help[0];
    EXPECT_NE(result.out.find("Usage:"), std::string::npos);
  }
  // The exit statuses scripts act on are documented.
  std::string help = update({"--help"}).out;
  for (const char* documented : {"Exit status:", "  2    usage error", "  100  check only"}) {
    EXPECT_NE(help.find(documented), std::string::npos) << documented;
  }
  for (std::vector<std::string> wrong :
       std::vector<std::vector<std::string>>{{},
                                             {"upgrade"},
                                             {"update", "now"},
                                             {"status", "--host", "x"},
                                             {"-v"},
                                             {"launch", "--json"},
                                             {"-q", "-v", "status"}}) {
    auto result = update(wrong);
    EXPECT_EQ(result.exitStatus, 2) << (wrong.empty() ? "" : wrong[0]);
    // A script's caller sees which program refused it.
    EXPECT_TRUE(result.err.starts_with("brisvale-update: ")) << result.err;
  }
}

}  // namespace
}  // namespace brisvale
