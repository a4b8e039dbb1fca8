// The update check and the game start as both front ends run them, the window and the
// command line: what an offered release means against the active build, and every text the
// player reads of the outcome. Plain and blocking; the window runs `latest` and `install`
// on workers between these steps, the command line one after the other.
//
// One check, in order: `installed`, then `hasPrevious` (the window's rollback button), then
// `latest`, then the release's notes, then judgeOffer, then, for an install, `install` and
// readyText. Every failure on the way ends the check with its own text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/release.hpp"
#include "store/player_message.hpp"
#include "store/updater.hpp"

namespace brisvale {

inline constexpr char kRolledBack[] = "已切回上一版本，可直接启动。";
// The one argument the game is started with, and nothing else.
inline constexpr char kLaunchArgument[] = "-SaveToUserDir";

// What the check does with the release the publisher offers.
enum class Verdict {
  notesOnly,  // no package: the notes are the outcome
  upToDate,   // the active build is the offered one, or the offered one is withdrawn
  install,    // nothing installed, or another build in either direction: install it
};

struct Judgement {
  Verdict verdict;
  // What the check shows now: the notes, "已是最新版本 · " and the version, or "准备安装 · "
  // and the version just before the install starts.
  std::string status;
};

// Judges `offered`, the release `latest` returned. For a release with a package it asks
// `activeBuild` again, since another launcher may have installed or rolled back while the
// fetch ran; a damaged "active.json" means an install, which sets it aside. A release that
// withdraws its own build is never installed: up to date with the active build's version,
// or its notes alone when nothing is installed. Writes nothing.
Judgement judgeOffer(const Updater& updater, const Release& offered);

// The outcome of an install of `offered` that succeeded: "已准备好 · " and the version.
std::string readyText(const Release& offered);

// How the active build's game is started: its bundle and exactly its arguments.
struct GameStart {
  std::filesystem::path bundle;
  std::vector<std::string> arguments;
};

// The start of the active build's game, or nothing when nothing is installed. A failure of
// `installed` passes up; a symbolic link in place of "versions", the version folder or the
// bundle fails with ELOOP.
std::optional<GameStart> activeGame(const Updater& updater);

// What the player reads when the game would not start: "启动失败：" directly followed by the
// system's reason.
std::string launchFailedText(std::string_view reason);

// What the technical text of a game start adds when the game's program is missing or not
// executable: the command that mends the build's files.
inline constexpr char kRepairHint[] =
    "\n游戏程序缺失或无法执行：运行 brisvale-update repair 可修复游戏文件。";

// What the player reads when the game of `game` would not start because of `error`:
// launchFailedMessage, and when the game's program is missing or not executable, a
// technical text that also names the command mending the build's files.
PlayerMessage gameStartFailure(const std::exception& error, const Updater& updater,
                               const GameStart& game);

}  // namespace brisvale
