#include "store/update_check.hpp"

namespace brisvale {

Judgement judgeOffer(const Updater& updater, const Release& offered) {
  if (!offered.available) {
    return {Verdict::notesOnly, offered.notes};
  }
  if (std::optional<Release> active = updater.installed();
      active && active->build == offered.build) {
    return {Verdict::upToDate, "已是最新版本 · " + offered.version};
  }
  return {Verdict::install, "准备安装 · " + offered.version};
}

std::string readyText(const Release& offered) {
  return "已准备好 · " + offered.version;
}

std::optional<GameStart> activeGame(const Updater& updater) {
  std::optional<Release> active = updater.installed();
  if (!active) {
    return std::nullopt;
  }
  return GameStart{updater.appURL(*active), {kLaunchArgument}};
}

std::string launchFailedText(std::string_view reason) {
  return "启动失败：" + std::string(reason);
}

}  // namespace brisvale
