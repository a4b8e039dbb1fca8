#include "launcher/launcher_model.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "launcher/main_thread.hpp"
#include "platform/browser.hpp"
#include "store/update_check.hpp"

namespace brisvale {
namespace {

QString fromUtf8(const std::string& text) {
  return QString::fromStdString(text);
}

// The status when the website cannot be shown: the address, for the player to open by hand.
std::string noBrowserText(const std::string& url) {
  return "无法打开浏览器，请手动访问 " + url;
}

}  // namespace

LauncherModel::LauncherModel(Updater updater, GameStarter startGame, QObject* parent,
                             WebsiteOpener openWebsite)
    : QObject(parent),
      updater_(std::move(updater)),
      startGame_(std::move(startGame)),
      openWebsite_(openWebsite ? std::move(openWebsite) : WebsiteOpener([](const std::string& url) {
        return platform::openInBrowser(url);
      })),
      status_(QStringLiteral("正在检查新版本…")),
      notes_(QStringLiteral("《澜汐界》城市环境开发预览")) {}

LauncherModel::~LauncherModel() {
  // Worker tasks hold `this` and use `updater_` and `startGame_`, so these must outlive the last
  // task, a game start included.
  workers_.waitForDone();
}

void LauncherModel::launch() {
  std::optional<GameStart> game;
  try {
    game = activeGame(updater_);
  } catch (const std::exception& error) {
    showFailure(playerMessage(error, updater_.root()));
    return;
  }
  if (!game) {
    return;
  }
  // Starting a program can block for a moment; the window stays responsive meanwhile.
  workers_.start([this, game = std::move(*game)] {
    try {
      startGame_(game.bundle, game.arguments);
      updater_.events()("game.start", {{"bundle", game.bundle.string()}});
    } catch (const std::exception& error) {
      postTo(this,
             [this, failure = gameStartFailure(error, updater_, game)] { showFailure(failure); });
    }
  });
}

void LauncherModel::openWebsite() {
  // The opener waits a moment to learn whether a browser took the address: off the main
  // thread.
  workers_.start([this, url = websiteURL()] {
    if (!openWebsite_(url)) {
      postTo(this, [this, url] { setStatus(fromUtf8(noBrowserText(url))); });
    }
  });
}

QCoro::Task<> LauncherModel::refresh(std::stop_token stop) {
  setBusy(true);
  try {
    // A damaged "active.json" does not end the check: the install sets it aside.
    setInstalled(updater_.activeBuild().release.has_value());
    setCanRollback(updater_.hasPrevious());

    // Awaiters are named locals, never temporaries of the co_await expression: g++ 12
    // destroys such temporaries twice when they own memory.
    auto fetching = onWorker(this, workers_, [this, stop] { return updater_.latest(stop); });
    LatestRelease fetched = co_await fetching;
    const Release& published = fetched.release;
    setNotes(fromUtf8(published.notes));
    const Judgement judgement = judgeOffer(updater_, published);
    setStatus(fromUtf8(judgement.status));
    if (judgement.verdict != Verdict::install) {
      setBusy(false);
      co_return;
    }

    auto installing = onWorker(this, workers_, [this, &fetched, stop] {
      updater_.install(
          fetched.document,
          [this](const std::string& text, double fraction, const FetchedBytes& bytes) {
            postTo(this, [this, status = fromUtf8(text), fraction, bytes] {
              setStatus(status);
              setProgress(fraction, bytes);
            });
          },
          stop);
    });
    co_await installing;
    setInstalled(true);
    setCanRollback(updater_.hasPrevious());
    setStatus(fromUtf8(readyText(published)));
  } catch (const std::exception& error) {
    showFailure(playerMessage(error, updater_.root()));
  }
  setBusy(false);
}

QCoro::Task<> LauncherModel::rollback() {
  if (busy_) {
    co_return;
  }
  // Its writes are flushed to disk, which on a busy disk can take several frames: the
  // window stays responsive meanwhile, busy, so that it takes no other action.
  setBusy(true);
  try {
    auto rollingBack = onWorker(this, workers_, [this] { updater_.rollback(); });
    co_await rollingBack;
    setInstalled(true);
    setStatus(QString::fromUtf8(kRolledBack));
  } catch (const std::exception& error) {
    showFailure(playerMessage(error, updater_.root()));
  }
  setBusy(false);
}

template <typename Value>
void LauncherModel::publish(Value& member, const Value& value, void (LauncherModel::*changed)()) {
  // Storing before emitting lets a directly connected slot read the new value; repeating 0.5 as
  // progress emits nothing.
  if (member != value) {
    member = value;
    emit(this->*changed)();
  }
}

// Omitting `detail` clears the text left by an earlier failure.
void LauncherModel::setStatus(const QString& status, const QString& detail) {
  // The detail first: whoever reads the status on its change reads the detail that goes
  // with it.
  publish(statusDetail_, detail, &LauncherModel::statusDetailChanged);
  publish(status_, status, &LauncherModel::statusChanged);
}

void LauncherModel::showFailure(const PlayerMessage& failure) {
  updater_.events()("failed", {{"sentence", failure.sentence}, {"error", failure.technical}});
  setStatus(fromUtf8(failure.sentence),
            failure.hasDetail() ? fromUtf8(failure.technical) : QString());
}

void LauncherModel::setNotes(const QString& notes) {
  publish(notes_, notes, &LauncherModel::notesChanged);
}

void LauncherModel::setProgress(double progress, const FetchedBytes& fetched) {
  // The bytes first, so that whoever reads them on the progress's change reads them whole;
  // announced once, also when only they changed.
  if (fetched != fetched_ && progress == progress_) {
    fetched_ = fetched;
    emit progressChanged();
    return;
  }
  fetched_ = fetched;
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
