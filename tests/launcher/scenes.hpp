// Install roots and window states that the launcher's tests start from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "launcher/launcher_model.hpp"
#include "launcher/launcher_view.hpp"
#include "platform/http.hpp"
#include "support/https_server.hpp"

namespace brisvale::testing {

// "active.json" or "previous.json" holding the signed test release of `build`.
void writeActive(const std::filesystem::path& root, std::int64_t build);
void writePrevious(const std::filesystem::path& root, std::int64_t build);

// versions/build-N/NewGame.app with `script` as its executable game program.
void writeGame(const std::filesystem::path& root, std::int64_t build, std::string_view script);

// The test publisher's host mapped to a closed loopback port: every fetch fails at once
// with the HTTP client's own text, as with the network down.
platform::HttpSetup unreachablePublisher();

// A model over `root` trusting the test publisher. Without `startGame`, starting the game
// does nothing; without `openWebsite`, opening the website does nothing and succeeds (no
// test opens the desktop's browser).
std::unique_ptr<LauncherModel> testModel(const std::filesystem::path& root,
                                         LauncherModel::GameStarter startGame = {},
                                         platform::HttpSetup http = unreachablePublisher(),
                                         LauncherModel::WebsiteOpener openWebsite = {});

// Processes events until the model is no longer busy; false if it still is after a while.
bool waitUntilIdle(const LauncherModel& model);

// The path of the published manifest.
inline constexpr char kManifestPath[] = "/releases/preview/macos-arm64.json";

// Makes an install root under `folder` whose path is long enough that the file system's own
// text about a file in it needs more lines than the status has.
std::filesystem::path longRoot(const std::filesystem::path& folder);

// Shows `view` over `root`, a longRoot, and brings it into its tallest state: busy, with
// the rollback button and a status too long for its lines, laid out. The view's model must
// fetch from `server`; the check it leaves running waits for the publisher's answer until
// the server goes.
void showBusyWithLongStatus(LauncherView& view, const std::filesystem::path& root,
                            HttpsServer& server);

// Shows `view` over `root`, installed with a build to go back to, and waits for its first
// check, which fails. Throws if the check does not end.
void showFailedCheck(LauncherView& view, const std::filesystem::path& root);

}  // namespace brisvale::testing
