// The whole update check against a real store on a temporary root and the loopback HTTPS
// test server: fetch, install with its progress, and the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <stop_token>
#include <thread>

#include "launcher/launcher_model.hpp"
#include "launcher/launcher_view.hpp"
#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "scenes.hpp"
#include "store/updater.hpp"
#include "support/bundle.hpp"
#include "support/bundle_signing.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::HttpsServer;
using testing::Reply;
using testing::TemporaryFolder;
using testing::TestPackage;
using Clock = std::chrono::steady_clock;

class RefreshTest : public ::testing::Test {
 protected:
  // Build `build` sealed, packed and served with its manifest as the published one.
  TestPackage publish(std::int64_t build) {
    TestPackage package = testing::packageOf(
        testing::makeSignedBundle(work / ("source-" + std::to_string(build))), build, work.path());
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

  // Build `build` published with a package whose download stalls halfway.
  TestPackage publishStalling(std::int64_t build) {
    TestPackage package = publish(build);
    server.serve(package.path(), Reply{.body = package.zip.substr(0, package.zip.size() / 2),
                                       .stallAfterBody = true});
    return package;
  }

  // Processes events until the check's download has received part of the package.
  static bool waitUntilDownloading(const LauncherModel& model) {
    return QTest::qWaitFor(
        [&] { return model.status() == QStringLiteral("下载新版本") && model.progress() > 0; },
        10000);
  }

  std::vector<fs::path> stages() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(".stage-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  bool lockIsFree() const {
    platform::FileLock lock;
    return platform::FileLock::tryLock(root / "update.lock", lock) ==
           platform::FileLock::Outcome::locked;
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

// Build `build` with assets that do not compress, so that the next one shares most chunks.
TestPackage assetsBuild(const fs::path& work, std::int64_t build,
                        const std::map<std::string, std::string>& assets) {
  const fs::path app = testing::makeBundle(work / ("assets-" + std::to_string(build)), assets);
  testing::signBundle(app);
  return testing::packageOf(app, build, work);
}

TEST_F(RefreshTest, TheProgressCountsTheBytesThisInstallFetches) {
  std::map<std::string, std::string> assets;
  for (int i = 0; i < 8; ++i) {
    assets["Contents/Resources/a" + std::to_string(i)] =
        testing::randomBytes(256 << 10, static_cast<std::uint64_t>(i));
  }
  TestPackage five = assetsBuild(work.path(), 5, assets);
  server.serve(five.path(), Reply{.body = five.zip});
  server.serve(testing::kManifestPath, Reply{.body = five.manifest});
  auto launcher = model();
  refresh(*launcher);
  ASSERT_TRUE(launcher->installed());

  assets["Contents/Resources/a3"] = testing::randomBytes(256 << 10, 103);
  TestPackage six = assetsBuild(work.path(), 6, assets);
  const std::string index = testing::addChunkIndex(six, work.path());
  server.serve(six.path() + ".cidx", Reply{.body = index});
  server.serve(testing::kManifestPath, Reply{.body = six.manifest});
  const auto packageBytes = static_cast<qint64>(six.zip.size());
  struct Shown {
    qint64 fetched;
    qint64 toFetch;
  };
  // Every value the window was shown while the package came.
  auto downloading = [&](std::vector<Shown>& shown) {
    return QObject::connect(launcher.get(), &LauncherModel::progressChanged, [&] {
      if (launcher->status() == QStringLiteral("下载新版本") && launcher->bytesToFetch() > 0) {
        shown.push_back({launcher->fetchedBytes(), launcher->bytesToFetch()});
      }
    });
  };

  // By chunks: the one changed asset and the index, not the package.
  std::vector<Shown> shown;
  auto connection = downloading(shown);
  server.serve(six.path(), Reply{.body = six.zip});
  refresh(*launcher);
  QObject::disconnect(connection);
  ASSERT_EQ(testing::readFile(root / "active.json"), six.manifest);
  ASSERT_FALSE(shown.empty());
  const auto sent =
      static_cast<qint64>(server.bytesSent(six.path()) + server.bytesSent(six.path() + ".cidx"));
  EXPECT_EQ(shown.back().fetched, sent);
  EXPECT_EQ(shown.back().toFetch, sent);
  EXPECT_LT(shown.back().toFetch, packageBytes / 2);

  // A server without ranges: the whole download follows, and the count goes on from the
  // bytes already fetched instead of starting again from nothing.
  ASSERT_NO_THROW(Updater(root, testing::testPublisher(), server.setup()).rollback());
  fs::remove_all(root / "versions" / "build-6");
  shown.clear();
  connection = downloading(shown);
  server.serve(six.path(), Reply{.body = six.zip, .ranges = testing::RangeAnswer::ignored});
  refresh(*launcher);
  QObject::disconnect(connection);
  ASSERT_EQ(testing::readFile(root / "active.json"), six.manifest);
  ASSERT_FALSE(shown.empty());
  for (std::size_t i = 1; i < shown.size(); ++i) {
    EXPECT_GE(shown[i].fetched, shown[i - 1].fetched);
  }
  EXPECT_GE(shown.front().fetched, static_cast<qint64>(index.size()));
  EXPECT_EQ(shown.back().fetched, shown.back().toFetch);
  EXPECT_GE(shown.back().fetched, packageBytes + static_cast<qint64>(index.size()));
  EXPECT_EQ(launcher->fetchedBytes(), 0);  // outside the fetch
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

TEST_F(RefreshTest, AStoppedCheckGivesUpItsDownloadStageAndLockAtOnce) {
  publish(4);
  auto launcher = model();
  refresh(*launcher);
  TestPackage five = publish(5);
  refresh(*launcher);
  ASSERT_EQ(launcher->status(), QStringLiteral("已准备好 · 0.5"));
  publishStalling(6);

  std::stop_source source;
  QCoro::Task<> check = launcher->refresh(source.get_token());
  ASSERT_TRUE(waitUntilDownloading(*launcher));
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_FALSE(lockIsFree());

  source.request_stop();
  auto stopped = Clock::now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !launcher->busy(); }, 1000));
  EXPECT_LT(Clock::now() - stopped, 1s);
  QCoro::waitFor(check);
  // The reason it ended, never an outcome of success.
  EXPECT_EQ(launcher->status(), QString::fromUtf8(platform::cancelled().what()));
  EXPECT_THAT(stages(), ::testing::IsEmpty());
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(testing::readFile(root / "active.json"), five.manifest);
  EXPECT_FALSE(fs::exists(root / "versions/build-6"));
  // The next writer is not told that another launcher is updating.
  QCoro::waitFor(launcher->rollback());
  EXPECT_EQ(launcher->status(), QStringLiteral("已切回上一版本，可直接启动。"));
}

TEST_F(RefreshTest, ClosingTheWindowStopsOnlyTheCheckItsShowingStarted) {
  server.serve(testing::kManifestPath, Reply{.status = 404});
  LauncherView view(model());
  view.show();
  ASSERT_TRUE(testing::waitUntilIdle(view.model()));

  // A check the player started runs to its end, whether or not the window stays.
  TestPackage five = publish(5);
  server.serve(five.path(), Reply{.body = five.zip, .pause = 300ms});
  view.findChild<QPushButton*>(QStringLiteral("check"))->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests(five.path()) == 1; }, 10000));
  view.close();
  ASSERT_TRUE(testing::waitUntilIdle(view.model()));
  EXPECT_EQ(view.model().status(), QStringLiteral("已准备好 · 0.5"));
  EXPECT_EQ(testing::readFile(root / "active.json"), five.manifest);

  // The check of the window's showing goes with the window.
  publishStalling(6);
  view.show();
  ASSERT_TRUE(waitUntilDownloading(view.model()));
  view.close();
  auto closed = Clock::now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.model().busy(); }, 1000));
  EXPECT_LT(Clock::now() - closed, 1s);
  EXPECT_THAT(stages(), ::testing::IsEmpty());
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(testing::readFile(root / "active.json"), five.manifest);

  // So does a window that is simply destroyed: it waits only a moment for its model.
  auto another = std::make_unique<LauncherView>(model());
  another->show();
  ASSERT_TRUE(waitUntilDownloading(another->model()));
  auto destroyed = Clock::now();
  another.reset();
  EXPECT_LT(Clock::now() - destroyed, 1s);
  EXPECT_THAT(stages(), ::testing::IsEmpty());
  EXPECT_TRUE(lockIsFree());
}

}  // namespace
}  // namespace brisvale
