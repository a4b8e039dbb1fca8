#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "launcher/launcher_model.hpp"
#include "launcher/main_thread.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/game_start.hpp"
#include "scenes.hpp"
#include "store/install_tools.hpp"
#include "store/update_check.hpp"
#include "support/data_home.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TemporaryFolder;
using testing::testModel;
using testing::writeActive;
using testing::writeFile;
using testing::writeGame;
using testing::writePrevious;

// Every published value at one moment, for comparing whole states.
struct Shown {
  QString status;
  QString statusDetail;
  QString notes;
  double progress;
  bool busy;
  bool installed;
  bool canRollback;
  bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& shown, std::ostream* out) {
  *out << "{status \"" << shown.status.toStdString() << "\", detail \""
       << shown.statusDetail.toStdString() << "\", notes \"" << shown.notes.toStdString()
       << "\", progress " << shown.progress << ", busy " << shown.busy << ", installed "
       << shown.installed << ", canRollback " << shown.canRollback << "}";
}

Shown shown(const LauncherModel& model) {
  return {model.status(), model.statusDetail(), model.notes(),      model.progress(),
          model.busy(),   model.installed(),    model.canRollback()};
}

const Shown kInitial{QStringLiteral("正在检查新版本…"),
                     {},
                     QStringLiteral("《澜汐界》城市环境开发预览"),
                     0,
                     false,
                     false,
                     false};

void refresh(LauncherModel& model) {
  QCoro::waitFor(model.refresh());
}

const QString kDamaged = QStringLiteral("更新信息或本机已安装版本的记录已损坏。");

// The HTTP client's text without the milliseconds it took, which differ run to run.
QString withoutTime(QString text) {
  return text.replace(QRegularExpression(QStringLiteral("after \\d+ ms")),
                      QStringLiteral("after … ms"));
}

// The technical text of what a call fails with.
template <typename Call>
QString failureText(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return {};
}

TEST(LauncherModelTest, StartsWithItsInitialTextsAndTouchesNothing) {
  TemporaryFolder folder;
  {
    testing::ScopedDataHome dataHome(folder / "data");
    Publisher publisher = testing::testPublisher();
    publisher.websiteURL = "https://cdn.brisvale.test/account";
    LauncherModel onDefaultRoot(Updater(publisher), {});
    EXPECT_EQ(shown(onDefaultRoot), kInitial);
    EXPECT_EQ(onDefaultRoot.websiteURL(), publisher.websiteURL);
  }
  EXPECT_EQ(shown(*testModel(folder / "root")), kInitial);
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(LauncherModelTest, AFailedFetchShowsItsSentenceOverTheStateOnDisk) {
  struct Case {
    bool active;
    bool previous;
  };
  for (Case test : {Case{false, false}, Case{true, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << "active " << test.active << ", previous " << test.previous);
    TemporaryFolder root;
    if (test.active) {
      writeActive(root.path(), 5);
    }
    if (test.previous) {
      writePrevious(root.path(), 4);
    }
    auto model = testModel(root.path());
    QString expected = withoutTime(failureText([&] {
      Updater(root.path(), testing::testPublisher(), testing::unreachablePublisher()).latest();
    }));
    ASSERT_FALSE(expected.isEmpty());

    std::vector<Shown> seen;
    QObject::connect(model.get(), &LauncherModel::statusChanged,
                     [&] { seen.push_back(shown(*model)); });
    refresh(*model);
    Shown now = shown(*model);
    now.statusDetail = withoutTime(now.statusDetail);
    Shown after = kInitial;
    after.status = QStringLiteral("无法连接到更新服务器，请检查网络连接后重试。");
    after.statusDetail = expected;
    after.installed = test.active;
    after.canRollback = test.previous;
    EXPECT_EQ(now, after);
    // The status changes once, at the end, while the check is still busy, and comes with
    // its detail.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].busy);
    EXPECT_EQ(withoutTime(seen[0].statusDetail), expected);
  }
}

// A damaged "active.json" no longer ends the check: it goes on to the publisher, whose
// release the install then puts in its place (here the publisher refuses the connection).
TEST(LauncherModelTest, AnUnreadableInstalledBuildDoesNotEndTheCheck) {
  TemporaryFolder root;
  writeActive(root.path(), 5);
  auto model = testModel(root.path());
  refresh(*model);
  ASSERT_TRUE(model->installed());
  const QString offline = model->status();

  writePrevious(root.path(), 4);
  for (const std::string& bytes :
       {testing::signedManifest(testing::sampleRelease(5), testing::otherKeys()), std::string()}) {
    writeFile(root / "active.json", bytes);
    refresh(*model);
    EXPECT_EQ(model->status(), offline);
    EXPECT_FALSE(model->installed());
    EXPECT_TRUE(model->canRollback());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(readFile(root / "active.json"), bytes);  // only an install sets it aside
  }
}

TEST(LauncherModelTest, RollbackWhileBusyTouchesNothing) {
  TemporaryFolder root;
  writeActive(root.path(), 5);
  writePrevious(root.path(), 4);
  writeGame(root.path(), 4, "#!/bin/sh\n");
  std::string active = readFile(root / "active.json");
  auto model = testModel(root.path());
  QCoro::Task<> check = model->refresh();
  ASSERT_TRUE(model->busy());
  Shown before = shown(*model);

  model->rollback();
  EXPECT_EQ(shown(*model), before);
  EXPECT_FALSE(fs::exists(root / "update.lock"));
  EXPECT_EQ(readFile(root / "active.json"), active);
  QCoro::waitFor(check);
}

TEST(LauncherModelTest, RollbackMakesThePreviousBuildActive) {
  TemporaryFolder root;
  writeActive(root.path(), 5);
  writePrevious(root.path(), 4);
  writeGame(root.path(), 4, "#!/bin/sh\n");
  auto model = testModel(root.path());

  QCoro::waitFor(model->rollback());
  Shown after = kInitial;
  after.status = QStringLiteral("已切回上一版本，可直接启动。");
  after.installed = true;  // even though no check has said so yet
  EXPECT_EQ(shown(*model), after);
  EXPECT_EQ(readFile(root / "active.json"), readFile(root / "previous.json"));
}

TEST(LauncherModelTest, AFailedRollbackShowsWhyAndChangesNothingElse) {
  struct Case {
    const char* name;
    bool previous;
    bool game;
    bool locked;
    QString expected;
    bool detail;  // the file system's own text as the detail
  };
  std::vector<Case> cases = {
      {"lock held by another launcher", true, true, true, QStringLiteral("另一个启动器正在更新。"),
       false},
      {"previous build's files gone", true, false, false, QStringLiteral("上一版本文件不可用。"),
       false},
      {"no previous build", false, true, false, QStringLiteral("找不到“previous.json”。"), true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder root;
    writeActive(root.path(), 5);
    if (test.previous) {
      writePrevious(root.path(), 4);
    }
    if (test.game) {
      writeGame(root.path(), 4, "#!/bin/sh\n");
    }
    int lock = ::open((root / "update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    if (test.locked) {
      ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    }
    std::string active = readFile(root / "active.json");
    QString detail = !test.detail ? QString() : failureText([&] {
      Updater(root.path(), testing::testPublisher()).rollback();
    });
    auto model = testModel(root.path());
    refresh(*model);
    Shown before = shown(*model);

    QCoro::waitFor(model->rollback());
    Shown after = before;
    after.status = test.expected;
    after.statusDetail = detail;
    EXPECT_EQ(shown(*model), after);
    EXPECT_EQ(readFile(root / "active.json"), active);
    ::close(lock);
  }
}

// Holds whoever waits until it is opened, as a write to a busy disk holds its caller. A
// waiter on the thread that would open it gives up after a while, so that such a test fails
// rather than hangs.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(LauncherModelTest, ARollbackHeldOnTheDiskLeavesTheMainThreadFreeAndTheWindowBusy) {
  struct Case {
    const char* name;
    bool writeFails;
    std::vector<std::string> changes;
  };
  const std::string rolledBack = "status 已切回上一版本，可直接启动。";
  std::vector<Case> cases = {
      {"written", false, {"busy 1", "installed 1", rolledBack, "busy 0"}},
      {"write failed",
       true,
       {"busy 1", "statusDetail", "status 读写“active.json”时发生磁盘错误。", "busy 0"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder root;
    writeActive(root.path(), 5);
    writePrevious(root.path(), 4);
    writeGame(root.path(), 4, "#!/bin/sh\n");
    const std::string active = readFile(root / "active.json");

    Gate disk;
    InstallTools tools = defaultInstallTools(testing::testPublisher());
    tools.writeStateFile = [&disk, &test, write = tools.writeStateFile](const fs::path& path,
                                                                        std::string_view bytes) {
      disk.wait();
      if (test.writeFails) {
        throw fs::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
      }
      write(path, bytes);
    };
    LauncherModel model(Updater(root.path(), testing::testPublisher(), {}, tools), {});
    std::vector<std::string> changes;
    auto record = [&](void (LauncherModel::*changed)(), auto describe) {
      QObject::connect(&model, changed,
                       [&changes, &model, describe] { changes.push_back(describe(model)); });
    };
    record(&LauncherModel::busyChanged,
           [](const LauncherModel& m) { return "busy " + std::to_string(m.busy()); });
    record(&LauncherModel::installedChanged,
           [](const LauncherModel& m) { return "installed " + std::to_string(m.installed()); });
    record(&LauncherModel::canRollbackChanged,
           [](const LauncherModel&) { return std::string("canRollback"); });
    record(&LauncherModel::statusChanged,
           [](const LauncherModel& m) { return "status " + m.status().toStdString(); });
    record(&LauncherModel::statusDetailChanged,
           [](const LauncherModel&) { return std::string("statusDetail"); });
    record(&LauncherModel::notesChanged, [](const LauncherModel&) { return std::string("notes"); });
    record(&LauncherModel::progressChanged,
           [](const LauncherModel&) { return std::string("progress"); });

    QCoro::Task<> rollingBack = model.rollback();
    // Back on the main thread with the write still held: the event loop turns, the window
    // shows busy, and a second rollback asked meanwhile does nothing.
    bool turned = false;
    postTo(&model, [&turned] { turned = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return turned; }, 10000));
    EXPECT_TRUE(model.busy());
    EXPECT_EQ(model.status(), kInitial.status);
    QCoro::waitFor(model.rollback());
    EXPECT_EQ(changes, std::vector<std::string>{"busy 1"});
    EXPECT_EQ(readFile(root / "active.json"), active);

    disk.open();
    QCoro::waitFor(rollingBack);
    EXPECT_EQ(changes, test.changes);
    EXPECT_EQ(readFile(root / "active.json"),
              test.writeFails ? active : readFile(root / "previous.json"));
  }
}

// Records what it was asked to start.
struct StartRecorder {
  std::mutex mutex;
  std::vector<std::pair<fs::path, std::vector<std::string>>> starts;

  LauncherModel::GameStarter starter() {
    return [this](const fs::path& bundle, const std::vector<std::string>& arguments) {
      std::lock_guard lock(mutex);
      starts.emplace_back(bundle, arguments);
    };
  }
};

TEST(LauncherModelTest, LaunchStartsNothingWithoutAReadableInstalledBuild) {
  TemporaryFolder root;
  StartRecorder recorder;
  auto model = testModel(root.path(), recorder.starter());
  model->launch();
  EXPECT_EQ(shown(*model), kInitial);

  writeFile(root / "active.json", "{}");
  model->launch();
  EXPECT_EQ(model->status(), kDamaged);
  EXPECT_EQ(model->statusDetail(), failureText([] { (void)decodeEnvelope("{}"); }));
  QTest::qWait(50);  // a start would be requested from a worker
  std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(recorder.starts.empty());
}

bool processGone(pid_t pid) {
  return !fs::exists("/proc/" + std::to_string(pid));
}

TEST(LauncherModelTest, LaunchStartsTheActiveGameDetachedWithItsOneArgument) {
  TemporaryFolder root;
  writeActive(root.path(), 5);
  // The game notes its arguments, its process and its session, then ends.
  writeGame(root.path(), 5,
            "#!/bin/sh\n"
            "cd \"$(dirname \"$0\")\"\n"
            "printf '%s\\n' \"$@\" > arguments.tmp\n"
            "cut -d' ' -f6 /proc/$$/stat > session\n"
            "echo $$ > pid\n"
            "mv arguments.tmp arguments\n");
  fs::path programs = root / "versions/build-5/NewGame.app/Contents/MacOS";
  auto model = testModel(root.path(), platform::startApplication);
  refresh(*model);
  Shown before = shown(*model);

  model->launch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(programs / "arguments"); }, 10000));
  EXPECT_EQ(readFile(programs / "arguments"), "-SaveToUserDir\n");
  pid_t pid = std::stoi(readFile(programs / "pid"));
  EXPECT_EQ(std::stoi(readFile(programs / "session")), pid) << "not in a session of its own";
  // Collected once it has ended: no zombie is left.
  EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, 10000));
  QTest::qWait(20);
  EXPECT_EQ(shown(*model), before);
}

TEST(LauncherModelTest, AGameThatCannotStartShowsTheSystemsReason) {
  TemporaryFolder root;
  writeActive(root.path(), 5);
  writeGame(root.path(), 5, "not a program");
  fs::path program = root / "versions/build-5/NewGame.app/Contents/MacOS/NewGame";
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    const char* reason;  // the system's
    QString sentence;    // ours; empty: none for this reason
  };
  std::vector<Case> cases = {
      {"not a program", [] {}, "Exec format error", {}},
      {"not executable", [&] { fs::permissions(program, fs::perms::owner_read); },
       "Permission denied", QStringLiteral("没有执行此操作的权限。")},
      {"version folder deleted", [&] { fs::remove_all(root / "versions"); },
       "No such file or directory", QStringLiteral("找不到所需的文件。")},
  };
  auto model = testModel(root.path(), platform::startApplication);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    test.breakIt();
    model->launch();
    QString technical = QStringLiteral("启动失败：") + QString::fromStdString(program.string()) +
                        QStringLiteral(": ") + QString::fromUtf8(test.reason);
    Shown expected = shown(*model);
    expected.status = test.sentence.isEmpty() ? technical : "启动失败：" + test.sentence;
    // Once the program is gone or may not be started, the technical text names the repair.
    expected.statusDetail =
        test.sentence.isEmpty() ? QString() : technical + QString::fromUtf8(kRepairHint);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown(*model) == expected; }, 10000))
        << ::testing::PrintToString(shown(*model));
  }
}

}  // namespace
}  // namespace brisvale
