// Install roots and window states that the launcher's tests start from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "launcher/launcher_model.hpp"
#include "launcher/launcher_view.hpp"

namespace brisvale::testing {

// "active.json" or "previous.json" holding the signed test release of `build`.
void writeActive(const std::filesystem::path& root, std::int64_t build);
void writePrevious(const std::filesystem::path& root, std::int64_t build);

// versions/build-N/NewGame.app with `script` as its executable game program.
void writeGame(const std::filesystem::path& root, std::int64_t build, std::string_view script);

// A model over `root` trusting the test publisher. Without `startGame`, starting the game
// does nothing.
std::unique_ptr<LauncherModel> testModel(const std::filesystem::path& root,
                                         LauncherModel::GameStarter startGame = {});

// Processes events until the model is no longer busy; false if it still is after a while.
bool waitUntilIdle(const LauncherModel& model);

// Shows `view` over `root` and brings it into its tallest state: busy, with the rollback
// button and a status of two lines, laid out. The check it started is left waiting in the
// event queue.
void showBusyWithLongStatus(LauncherView& view, const std::filesystem::path& root);

}  // namespace brisvale::testing
