// The launcher's one state object: what the window shows, and the player's actions. It
// lives on the main thread, and every value it publishes is written there.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "store/player_message.hpp"
#include "store/updater.hpp"

namespace brisvale {

class LauncherModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY statusDetailChanged)
  Q_PROPERTY(QString notes READ notes NOTIFY notesChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(qint64 fetchedBytes READ fetchedBytes NOTIFY progressChanged)
  Q_PROPERTY(qint64 bytesToFetch READ bytesToFetch NOTIFY progressChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool installed READ installed NOTIFY installedChanged)
  Q_PROPERTY(bool canRollback READ canRollback NOTIFY canRollbackChanged)

 public:
  // Starts the program of an application bundle with exactly the given arguments and
  // returns once it runs, or throws with the system's description of why it could not.
  // Called on a worker thread.
  using GameStarter = std::function<void(const std::filesystem::path& bundle,
                                         const std::vector<std::string>& arguments)>;

  // Asks the desktop to open a web address in the browser; false when it cannot. Called on
  // a worker thread; blocks for a few seconds at most.
  using WebsiteOpener = std::function<bool(const std::string& url)>;

  // Works on the install store `updater` and starts the game with `startGame`; the program
  // hands in both. The website is opened by `openWebsite`, by default the system's way.
  // Reads no file and makes no request.
  LauncherModel(Updater updater, GameStarter startGame, QObject* parent = nullptr,
                WebsiteOpener openWebsite = {});
  // Waits for a check, install or rollback still running on a worker, since it reports to this
  // object: one whose stop was requested ends within a moment, any other runs to its end.
  ~LauncherModel() override;

  LauncherModel(const LauncherModel&) = delete;
  LauncherModel& operator=(const LauncherModel&) = delete;

  const QString& status() const { return status_; }
  // The technical text behind a failure shown as the status, for support; empty when the
  // status is not a failure or already says all of it.
  const QString& statusDetail() const { return statusDetail_; }
  const QString& notes() const { return notes_; }
  double progress() const { return progress_; }
  // The bytes the running install has fetched of its package and fetches in all, every
  // request counted: a fetch by chunks takes far less than the package, and a fallback to
  // the whole download adds to it while the count goes on. Both 0 outside the fetch; set
  // with `progress` and announced by its signal.
  qint64 fetchedBytes() const { return fetched_.done; }
  qint64 bytesToFetch() const { return fetched_.total; }
  bool busy() const { return busy_; }
  bool installed() const { return installed_; }
  bool canRollback() const { return canRollback_; }

  // The publisher's website, for the window's link.
  const std::string& websiteURL() const { return updater_.publisher().websiteURL; }
  // The window's line naming the systems the game runs on.
  const std::string& platformLine() const { return updater_.publisher().platform.windowLine; }

  // Starts the active build's game. A failure to start it arrives later, as the status.
  void launch();

  // Opens the publisher's website in the browser. When no browser can be opened, the status
  // says so and gives the address.
  void openWebsite();

  // Learns what is installed, fetches the published release and installs it when it
  // differs. Never fails to its caller: every outcome ends as the status. Start it only
  // while not busy. A stop requested on `stop` abandons the fetch or the install (see
  // Updater::install) and ends the check with that reason as the status; without a token
  // the check runs to its end.
  QCoro::Task<> refresh(std::stop_token stop = {});

  // Makes the previous build active again, on a worker, busy until it ends; does nothing
  // while busy. Never fails to its caller: the outcome ends as the status.
  QCoro::Task<> rollback();

 signals:
  void statusChanged();
  void statusDetailChanged();
  void notesChanged();
  void progressChanged();
  void busyChanged();
  void installedChanged();
  void canRollbackChanged();

 private:
  // Stores a published value and announces it, when it changes.
  template <typename Value>
  void publish(Value& member, const Value& value, void (LauncherModel::*changed)());
  void setStatus(const QString& status, const QString& detail = {});
  // Shows a failure as the status: the player's sentence, with its technical text.
  void showFailure(const PlayerMessage& failure);
  void setNotes(const QString& notes);
  void setProgress(double progress, const FetchedBytes& fetched = {});
  void setBusy(bool busy);
  void setInstalled(bool installed);
  void setCanRollback(bool canRollback);

  const Updater updater_;
  const GameStarter startGame_;
  const WebsiteOpener openWebsite_;
  QString status_;
  QString statusDetail_;
  QString notes_;
  double progress_ = 0;
  FetchedBytes fetched_;
  bool busy_ = false;
  bool installed_ = false;
  bool canRollback_ = false;
  QThreadPool workers_;
};

}  // namespace brisvale
