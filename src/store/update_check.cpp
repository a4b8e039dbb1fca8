#include "store/update_check.hpp"

#include "manifest/verify.hpp"
#include "platform/files.hpp"

namespace brisvale {

Judgement judgeOffer(const Updater& updater, const Release& offered) {
  if (!offered.available) {
    return {Verdict::notesOnly, offered.notes};
  }
  const std::optional<Release> active = updater.installed();
  // A build its publisher has withdrawn is never installed: the active build stays, as when
  // nothing newer is offered.
  if (isWithdrawn(offered, offered.build)) {
    return active ? Judgement{Verdict::upToDate, "已是最新版本 · " + active->version}
                  : Judgement{Verdict::notesOnly, offered.notes};
  }
  if (active && active->build == offered.build) {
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
  // The program started must be the one the code seal covered, inside the root.
  const std::filesystem::path app = updater.appURL(*active);
  platform::refuseLinksBelow(updater.root(), app);
  return GameStart{app, {kLaunchArgument}};
}

std::string launchFailedText(std::string_view reason) {
  return "启动失败：" + std::string(reason);
}

}  // namespace brisvale
