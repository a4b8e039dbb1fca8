#include "store/update_check.hpp"

#include <unistd.h>

#include <system_error>

#include "manifest/verify.hpp"
#include "platform/files.hpp"

namespace brisvale {
namespace {

Judgement judged(const Updater& updater, const Release& offered) {
  if (!offered.available) {
    return {Verdict::notesOnly, offered.notes};
  }
  // A damaged "active.json" names no build: the install sets it aside.
  const std::optional<Release> active = updater.activeBuild().release;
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

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::notesOnly:
      return "notes-only";
    case Verdict::upToDate:
      return "up-to-date";
    case Verdict::install:
      return "install";
  }
  return "?";
}

}  // namespace

Judgement judgeOffer(const Updater& updater, const Release& offered) {
  Judgement judgement = judged(updater, offered);
  updater.events()("check.judgement", {{"verdict", verdictName(judgement.verdict)},
                                       {"offered_build", offered.build},
                                       {"offered_version", offered.version}});
  return judgement;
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

PlayerMessage gameStartFailure(const std::exception& error, const Updater& updater,
                               const GameStart& game) {
  PlayerMessage failure = launchFailedMessage(error, updater.root());
  const std::filesystem::path program = updater.layout().gameProgramIn(game.bundle);
  // The system refused the start (a game failing in its own words needs no repair), and
  // the program is not there to be started: files of the build are missing or damaged.
  std::error_code ignored;
  if (dynamic_cast<const std::system_error*>(&error) != nullptr &&
      (!std::filesystem::is_regular_file(program, ignored) ||
       ::access(program.c_str(), X_OK) != 0)) {
    failure.technical += kRepairHint;
  }
  return failure;
}

}  // namespace brisvale
