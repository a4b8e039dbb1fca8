// The whole update check against a real store on a temporary root and the loopback HTTPS
// test server: fetch, install with its progress, and the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTest>
#include <thread>

#include "launcher/launcher_model.hpp"
#include "scenes.hpp"
#include "support/bundle.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::HttpsServer;
using testing::Reply;
using testing::TemporaryFolder;
using testing::TestPackage;

class RefreshTest : public ::testing::Test {
 protected:
  // Build `build` sealed, packed and served with its manifest as the published one.
  TestPackage publish(std::int64_t build) {
    TestPackage package = testing::packageOf(
        testing::makeSealedBundle(work / ("source-" + std::to_string(build))), build, work.path());
    server.serve(package.path(), Reply{.body = package.zip});
    server.serve(testing::kManifestPath, Reply{.body = package.manifest});
    return package;
  }

  std::unique_ptr<LauncherModel> model() { return testing::testModel(root, {}, server.setup()); }

  // Runs one check, recording every status shown.
  std::vector<std::string> refresh(LauncherModel& model) {
    std::vector<std::string> statuses;
    auto connection = QObject::connect(&model, &LauncherModel::statusChanged,
                                       [&] { statuses.push_back(model.status().toStdString()); });
    QCoro::waitFor(model.refresh());
    QObject::disconnect(connection);
    return statuses;
  }

  TemporaryFolder work;
  TemporaryFolder home;
  fs::path root = home / "Client";
  HttpsServer server;
};

TEST_F(RefreshTest, NothingInstalledInstallsTheOfferedBuildAndShowsItsProgress) {
  TestPackage five = publish(5);
  auto launcher = model();
  // The first report is held up on the main thread while the install runs on, so that
  // every later report is still queued when the install returns.
  bool held = false;
  QObject::connect(launcher.get(), &LauncherModel::statusChanged, [&] {
    if (!held && launcher->status() == QStringLiteral("下载新版本")) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::vector<std::string> statuses = refresh(*launcher);

  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses.front(), "准备安装 · 0.5");
  EXPECT_THAT(statuses, Contains("下载新版本"));
  EXPECT_THAT(statuses, Contains("校验并安装"));
  EXPECT_EQ(statuses[statuses.size() - 2], "安装完成");
  EXPECT_EQ(statuses.back(), "已准备好 · 0.5");
  EXPECT_TRUE(held);
  EXPECT_TRUE(launcher->installed());
  EXPECT_FALSE(launcher->canRollback());
  EXPECT_FALSE(launcher->busy());
  EXPECT_EQ(launcher->notes().toStdString(), five.release.notes);
  EXPECT_EQ(launcher->progress(), 1.0);
  EXPECT_EQ(testing::readFile(root / "active.json"), five.manifest);

  // Build 6 over it: the rollback target appears.
  publish(6);
  refresh(*launcher);
  EXPECT_EQ(launcher->status(), QStringLiteral("已准备好 · 0.6"));
  EXPECT_TRUE(launcher->canRollback());
}

TEST_F(RefreshTest, TheInstalledBuildOnOfferInstallsNothing) {
  TestPackage five = publish(5);
  auto launcher = model();
  refresh(*launcher);
  ASSERT_EQ(launcher->status(), QStringLiteral("已准备好 · 0.5"));
  EXPECT_EQ(refresh(*launcher), std::vector<std::string>{"已是最新版本 · 0.5"});
  EXPECT_EQ(server.requests(five.path()), 1);
  EXPECT_TRUE(launcher->installed());
}

TEST_F(RefreshTest, AReleaseWithoutAPackageShowsItsNotes) {
  Release release = testing::sampleRelease(6);
  release.available = false;
  release.notes = "下一版本正在准备中。";
  server.serve(testing::kManifestPath, Reply{.body = testing::signedManifest(release)});
  auto launcher = model();
  EXPECT_EQ(refresh(*launcher), std::vector<std::string>{"下一版本正在准备中。"});
  EXPECT_EQ(launcher->notes(), QStringLiteral("下一版本正在准备中。"));
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(RefreshTest, AFailedInstallShowsWhyAndLeavesTheStateFromDisk) {
  TestPackage five = publish(5);
  server.serve(five.path(), Reply{.status = 404});
  auto launcher = model();
  std::vector<std::string> statuses = refresh(*launcher);
  EXPECT_EQ(statuses.back(), "服务器尚未提供安装包。");
  EXPECT_FALSE(launcher->busy());
  EXPECT_FALSE(launcher->installed());
  EXPECT_FALSE(fs::exists(root / "active.json"));
}

}  // namespace
}  // namespace brisvale
