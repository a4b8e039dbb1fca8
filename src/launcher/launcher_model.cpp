#include "launcher/launcher_model.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "launcher/main_thread.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// What the player is shown of a failure: our own sentence, or the lower layer's own text.
QString describe(const std::exception& error) {
  return QString::fromUtf8(error.what());
}

QString fromUtf8(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

LauncherModel::LauncherModel(QObject* parent)
    : LauncherModel(Updater(builtInPublisher(), builtInHttpSetup()), platform::startApplication,
                    parent) {}

LauncherModel::LauncherModel(Updater updater, GameStarter startGame, QObject* parent)
    : QObject(parent),
      updater_(std::move(updater)),
      startGame_(std::move(startGame)),
      status_(QStringLiteral("正在检查新版本…")),
      notes_(QStringLiteral("《澜汐界》城市环境开发预览")) {}

LauncherModel::~LauncherModel() {
  workers_.waitForDone();
}

void LauncherModel::launch() {
  std::optional<Release> active;
  try {
    active = updater_.installed();
  } catch (const std::exception& error) {
    setStatus(describe(error));
    return;
  }
  if (!active) {
    return;
  }
  // Starting a program can block for a moment; the window stays responsive meanwhile.
  workers_.start([this, bundle = updater_.appURL(*active)] {
    try {
      startGame_(bundle, {"-SaveToUserDir"});
    } catch (const std::exception& error) {
      postTo(this, [this, failure = QStringLiteral("启动失败：") + describe(error)] {
        setStatus(failure);
      });
    }
  });
}

QCoro::Task<> LauncherModel::refresh() {
  setBusy(true);
  try {
    setInstalled(updater_.installed().has_value());
    setCanRollback(previousExists());

    // Awaiters are named locals, never temporaries of the co_await expression: g++ 12
    // destroys such temporaries twice when they own memory.
    auto fetching = onWorker(this, workers_, [this] { return updater_.latest(); });
    LatestRelease fetched = co_await fetching;
    const Release& published = fetched.release;
    QString version = fromUtf8(published.version);
    setNotes(fromUtf8(published.notes));
    if (!published.available) {
      setStatus(fromUtf8(published.notes));
      setBusy(false);
      co_return;
    }

    // Another launcher may have installed or rolled back while the fetch ran.
    std::optional<Release> active = updater_.installed();
    if (active && active->build == published.build) {
      setStatus(QStringLiteral("已是最新版本 · ") + version);
      setBusy(false);
      co_return;
    }

    setStatus(QStringLiteral("准备安装 · ") + version);
    auto installing = onWorker(this, workers_, [this, &fetched] {
      updater_.install(fetched.document, [this](const std::string& text, double fraction) {
        postTo(this, [this, status = fromUtf8(text), fraction] {
          setStatus(status);
          setProgress(fraction);
        });
      });
    });
    co_await installing;
    setInstalled(true);
    setCanRollback(previousExists());
    setStatus(QStringLiteral("已准备好 · ") + version);
  } catch (const std::exception& error) {
    setStatus(describe(error));
  }
  setBusy(false);
}

void LauncherModel::rollback() {
  if (busy_) {
    return;
  }
  try {
    updater_.rollback();
  } catch (const std::exception& error) {
    setStatus(describe(error));
    return;
  }
  setInstalled(true);
  setStatus(QStringLiteral("已切回上一版本，可直接启动。"));
}

bool LauncherModel::previousExists() const {
  // Any entry counts, as for "active.json"; one that cannot even be looked at does not.
  std::error_code error;
  return fs::exists(fs::symlink_status(updater_.root() / "previous.json", error));
}

template <typename Value>
void LauncherModel::publish(Value& member, const Value& value, void (LauncherModel::*changed)()) {
  if (member != value) {
    member = value;
    emit(this->*changed)();
  }
}

void LauncherModel::setStatus(const QString& status) {
  publish(status_, status, &LauncherModel::statusChanged);
}

void LauncherModel::setNotes(const QString& notes) {
  publish(notes_, notes, &LauncherModel::notesChanged);
}

void LauncherModel::setProgress(double progress) {
  publish(progress_, progress, &LauncherModel::progressChanged);
}

void LauncherModel::setBusy(bool busy) {
  publish(busy_, busy, &LauncherModel::busyChanged);
}

void LauncherModel::setInstalled(bool installed) {
  publish(installed_, installed, &LauncherModel::installedChanged);
}

void LauncherModel::setCanRollback(bool canRollback) {
  publish(canRollback_, canRollback, &LauncherModel::canRollbackChanged);
}

}  // namespace brisvale
