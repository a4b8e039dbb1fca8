#include "store/player_message.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "manifest/update_failure.hpp"
#include "platform/http.hpp"
#include "store/update_check.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

std::string networkSentence(platform::HttpFailure failure) {
  switch (failure) {
    case platform::HttpFailure::unreachable:
      return "无法连接到更新服务器，请检查网络连接后重试。";
    case platform::HttpFailure::nameNotFound:
      return "找不到更新服务器的地址，请检查网络连接后重试。";
    case platform::HttpFailure::timedOut:
      return "更新服务器长时间没有响应，请稍后重试。";
    case platform::HttpFailure::insecure:
      return "无法与更新服务器建立安全连接，或服务器的证书不受信任。";
    case platform::HttpFailure::connectionLost:
      return "与更新服务器的连接中断，请稍后重试。";
    case platform::HttpFailure::other:
      break;
  }
  return "网络出现问题，暂时无法访问更新服务器。";
}

// How the player knows `path`: its path within the install root, else its own name.
std::string shownName(const fs::path& path, const fs::path& root) {
  fs::path normal = path.lexically_normal();
  fs::path inside = normal.lexically_relative(root.lexically_normal());
  if (!inside.empty() && *inside.begin() != "." && *inside.begin() != "..") {
    return inside.string();
  }
  if (!normal.has_filename()) {
    normal = normal.parent_path();
  }
  return normal.filename().string();
}

// The sentence for a common system error number, naming the file when one is known.
std::optional<std::string> systemSentence(const std::error_code& code,
                                          const std::optional<std::string>& file) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return std::nullopt;
  }
  const std::string name = file ? "“" + *file + "”" : std::string();
  switch (code.value()) {
    case ENOENT:
      return file ? "找不到" + name + "。" : "找不到所需的文件。";
    case EACCES:
    case EPERM:
      return file ? "没有权限访问" + name + "。" : "没有执行此操作的权限。";
    case ENOSPC:
    case EDQUOT:
      return file ? "磁盘空间不足，无法写入" + name + "。" : "磁盘空间不足。";
    case EROFS:
      return file ? name + "所在的磁盘是只读的，无法写入。" : "磁盘是只读的，无法写入。";
    case EISDIR:
      return file ? name + "是一个文件夹，不是文件。" : "需要文件的地方是一个文件夹。";
    case EIO:
      return file ? "读写" + name + "时发生磁盘错误。" : "读写磁盘时发生错误。";
    // The file layer refuses a named pipe, a device or a socket where a file belongs with
    // EINVAL, and a symbolic link it must not follow with ELOOP.
    case EINVAL:
      if (file) {
        return name + "不是普通文件，无法使用。";
      }
      return std::nullopt;
    case ELOOP:
      return file ? name + "是一个符号链接，已拒绝使用。" : "遇到了不允许的符号链接。";
    default:
      return std::nullopt;
  }
}

std::string sentenceOf(const std::exception& error, const fs::path& root) {
  if (dynamic_cast<const UpdateFailure*>(&error) != nullptr) {
    return error.what();
  }
  if (const auto* http = dynamic_cast<const platform::HttpError*>(&error)) {
    return networkSentence(http->failure());
  }
  if (const auto* file = dynamic_cast<const fs::filesystem_error*>(&error)) {
    const fs::path& path = !file->path1().empty() ? file->path1() : file->path2();
    std::optional<std::string> name;
    if (!path.empty()) {
      name = shownName(path, root);
    }
    return systemSentence(file->code(), name).value_or(error.what());
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return systemSentence(system->code(), std::nullopt).value_or(error.what());
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr) {
    return "更新信息或本机已安装版本的记录已损坏。";
  }
  return error.what();
}

}  // namespace

PlayerMessage playerMessage(const std::exception& error, const fs::path& root) {
  return {sentenceOf(error, root), error.what()};
}

PlayerMessage launchFailedMessage(const std::exception& error, const fs::path& root) {
  PlayerMessage reason = playerMessage(error, root);
  return {launchFailedText(reason.sentence), launchFailedText(reason.technical)};
}

}  // namespace brisvale
