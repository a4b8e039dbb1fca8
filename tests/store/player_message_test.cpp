#include "store/player_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ios>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "manifest/release.hpp"
#include "manifest/update_failure.hpp"
#include "platform/http.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = "/home/player/.local/share/Brisvale/Client";

std::exception_ptr fileError(int number, const fs::path& path) {
  return std::make_exception_ptr(fs::filesystem_error(
      "cannot read file", path, std::error_code(number, std::system_category())));
}

std::exception_ptr systemError(int number) {
  return std::make_exception_ptr(std::system_error(number, std::system_category(), "NewGame"));
}

// A transport failure of `failure`'s kind, described as the HTTP client would.
std::exception_ptr httpError(platform::HttpFailure failure, const char* description) {
  return std::make_exception_ptr(platform::HttpError(failure, description));
}

// What `call` throws, of its own type.
std::exception_ptr thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(PlayerMessageTest, EachKindOfErrorHasItsSentence) {
  const std::string unreachable = "无法连接到更新服务器，请检查网络连接后重试。";
  const std::string noName = "找不到更新服务器的地址，请检查网络连接后重试。";
  const std::string timedOut = "更新服务器长时间没有响应，请稍后重试。";
  const std::string insecure = "无法与更新服务器建立安全连接，或服务器的证书不受信任。";
  const std::string lost = "与更新服务器的连接中断，请稍后重试。";
  const std::string network = "网络出现问题，暂时无法访问更新服务器。";
  const std::string damaged = "更新信息或本机已安装版本的记录已损坏。";
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string sentence;  // empty: the error's own text
  };
  std::vector<Case> cases = {
      {"our own failure", std::make_exception_ptr(UpdateFailure(FailureKind::lockHeld)), {}},
      {"our own failure with a detail",
       std::make_exception_ptr(UpdateFailure(FailureKind::checkFailed, "Empty zipfile.\n")),
       {}},

      {"connection refused",
       httpError(platform::HttpFailure::unreachable, "Couldn't connect to server"), unreachable},
      {"host name unknown",
       httpError(platform::HttpFailure::nameNotFound, "Couldn't resolve host name"), noName},
      {"timed out", httpError(platform::HttpFailure::timedOut, "Timeout was reached"), timedOut},
      {"certificate not trusted",
       httpError(platform::HttpFailure::insecure,
                 "SSL peer certificate or SSH remote key was not OK"),
       insecure},
      {"body cut short",
       httpError(platform::HttpFailure::connectionLost, "Transferred a partial file"), lost},
      {"any other transport failure", httpError(platform::HttpFailure::other, "Out of memory"),
       network},

      {"state file missing", fileError(ENOENT, kRoot / "previous.json"), "找不到“previous.json”。"},
      {"deep in the root", fileError(ENOENT, kRoot / "versions/build-4/NewGame.app"),
       "找不到“versions/build-4/NewGame.app”。"},
      {"written oddly", fileError(ENOENT, kRoot / "./versions/../active.json"),
       "找不到“active.json”。"},
      {"outside the root", fileError(ENOENT, "/srv/games/release.json"), "找不到“release.json”。"},
      {"the root itself", fileError(EACCES, kRoot / ""), "没有权限访问“Client”。"},
      {"permission denied", fileError(EACCES, kRoot / "active.json"),
       "没有权限访问“active.json”。"},
      {"operation not permitted", fileError(EPERM, kRoot / "update.lock"),
       "没有权限访问“update.lock”。"},
      {"disk full", fileError(ENOSPC, kRoot / ".stage-1/client.zip"),
       "磁盘空间不足，无法写入“.stage-1/client.zip”。"},
      {"quota used up", fileError(EDQUOT, kRoot / "active.json"),
       "磁盘空间不足，无法写入“active.json”。"},
      {"read-only disk", fileError(EROFS, kRoot / "active.json"),
       "“active.json”所在的磁盘是只读的，无法写入。"},
      {"a folder", fileError(EISDIR, kRoot / "previous.json"),
       "“previous.json”是一个文件夹，不是文件。"},
      {"disk error", fileError(EIO, kRoot / "versions/build-4/release.json"),
       "读写“versions/build-4/release.json”时发生磁盘错误。"},
      {"a pipe or a device", fileError(EINVAL, kRoot / "active.json"),
       "“active.json”不是普通文件，无法使用。"},
      {"a link", fileError(ELOOP, kRoot / "versions/build-4"),
       "“versions/build-4”是一个符号链接，已拒绝使用。"},
      {"an uncommon number", fileError(EXDEV, kRoot / "active.json"), {}},
      {"move with two paths",
       std::make_exception_ptr(fs::filesystem_error(
           "cannot move", kRoot / ".stage-1/content", kRoot / "versions/build-4",
           std::make_error_code(std::errc::no_space_on_device))),
       "磁盘空间不足，无法写入“.stage-1/content”。"},

      {"program missing", systemError(ENOENT), "找不到所需的文件。"},
      {"program not executable", systemError(EACCES), "没有执行此操作的权限。"},
      {"no space for a pipe", systemError(ENOSPC), "磁盘空间不足。"},
      {"read-only", systemError(EROFS), "磁盘是只读的，无法写入。"},
      {"folder for a program", systemError(EISDIR), "需要文件的地方是一个文件夹。"},
      {"I/O error", systemError(EIO), "读写磁盘时发生错误。"},
      {"not a program", systemError(ENOEXEC), {}},
      {"a link", systemError(ELOOP), "遇到了不允许的符号链接。"},
      {"an invalid argument", systemError(EINVAL), {}},
      {"another category", std::make_exception_ptr(std::ios_base::failure("stream error")), {}},

      {"not JSON", thrownBy([] { nlohmann::json parsed = nlohmann::json::parse("{"); }), damaged},
      {"wrong type", thrownBy([] { (void)nlohmann::json("7").get<int>(); }), damaged},
      {"missing member", thrownBy([] { (void)nlohmann::json::object().at("build"); }), damaged},
      {"a release without notes", thrownBy([] {
         (void)decodeRelease(R"({"schema":1,"platform":"macos-arm64","build":1,)"
                             R"("version":"1","available":false,"expires_at":"x"})");
       }),
       damaged},

      {"anything else", std::make_exception_ptr(std::runtime_error("no display")), {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_NE(test.error, nullptr);
    try {
      std::rethrow_exception(test.error);
    } catch (const std::exception& error) {
      PlayerMessage message = playerMessage(error, kRoot);
      EXPECT_EQ(message.sentence, test.sentence.empty() ? error.what() : test.sentence);
      EXPECT_EQ(message.technical, error.what());
      EXPECT_EQ(message.hasDetail(), !test.sentence.empty());
    }
  }
}

TEST(PlayerMessageTest, AGameThatWouldNotStartSaysSoFirst) {
  std::system_error refused(EACCES, std::system_category(), "/games/NewGame");
  EXPECT_EQ(launchFailedMessage(refused, kRoot),
            (PlayerMessage{"启动失败：没有执行此操作的权限。",
                           "启动失败：/games/NewGame: Permission denied"}));
  std::runtime_error own("no display");
  EXPECT_EQ(launchFailedMessage(own, kRoot),
            (PlayerMessage{"启动失败：no display", "启动失败：no display"}));
}

}  // namespace
}  // namespace brisvale
