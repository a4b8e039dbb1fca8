#include "scenes.hpp"

#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <stdexcept>

#include "support/support.hpp"

namespace brisvale::testing {

namespace fs = std::filesystem;

void writeActive(const fs::path& root, std::int64_t build) {
  writeFile(root / "active.json", signedManifest(sampleRelease(build)));
}

void writePrevious(const fs::path& root, std::int64_t build) {
  writeFile(root / "previous.json", signedManifest(sampleRelease(build)));
}

void writeGame(const fs::path& root, std::int64_t build, std::string_view script) {
  fs::path programs =
      root / "versions" / ("build-" + std::to_string(build)) / "NewGame.app/Contents/MacOS";
  fs::create_directories(programs);
  writeFile(programs / "NewGame", script);
  fs::permissions(programs / "NewGame", fs::perms::owner_all);
}

platform::HttpSetup unreachablePublisher() {
  // Port 9 (discard) has no listener here; the connection is refused at once.
  return platform::HttpSetup{.connectTo = {std::string(kTestHost) + ":443:127.0.0.1:9"}};
}

std::unique_ptr<LauncherModel> testModel(const fs::path& root, LauncherModel::GameStarter startGame,
                                         platform::HttpSetup http,
                                         LauncherModel::WebsiteOpener openWebsite) {
  if (!startGame) {
    startGame = [](const fs::path&, const std::vector<std::string>&) {};
  }
  if (!openWebsite) {
    openWebsite = [](const std::string&) { return true; };
  }
  return std::make_unique<LauncherModel>(Updater(root, testPublisher(), std::move(http)),
                                         std::move(startGame), nullptr, std::move(openWebsite));
}

bool waitUntilIdle(const LauncherModel& model) {
  return QTest::qWaitFor([&] { return !model.busy(); }, 10000);
}

fs::path longRoot(const fs::path& folder) {
  fs::path root = folder / std::string(120, 'x') / "Brisvale" / "Client";
  fs::create_directories(root);
  return root;
}

void showFailedCheck(LauncherView& view, const fs::path& root) {
  writeActive(root, 5);
  writePrevious(root, 4);
  view.show();
  if (!waitUntilIdle(view.model())) {
    throw std::runtime_error("the first check did not end");
  }
}

void showBusyWithLongStatus(LauncherView& view, const fs::path& root, HttpsServer& server) {
  auto* check = view.findChild<QPushButton*>(QStringLiteral("check"));
  server.serve(kManifestPath, Reply{.status = 404});
  showFailedCheck(view, root);
  // A state file that is a link to a name longer than the file system allows: there is no
  // sentence of ours for that, and the file system's own text, which names the long root,
  // runs past the status's lines when the game's start reads it ...
  fs::remove(root / "active.json");
  fs::create_symlink(std::string(300, 'n'), root / "active.json");
  view.findChild<QPushButton*>(QStringLiteral("launch"))->click();
  // ... and stays while the next check, able to read the installed build again, waits for
  // the publisher.
  fs::remove(root / "active.json");
  writeActive(root, 5);
  server.serve(kManifestPath, Reply{.stallBeforeHead = true});
  check->click();
  if (!view.model().busy()) {
    throw std::runtime_error("the check did not wait for the publisher");
  }
  view.layout()->activate();
}

}  // namespace brisvale::testing
