// The application: the launcher's look for everything it shows, and its one window per
// account and install root.
#pragma once

#include <QApplication>
#include <QString>
#include <filesystem>
#include <memory>

#include "launcher/launcher_model.hpp"
#include "launcher/launcher_view.hpp"
#include "store/updater.hpp"

class QLocalServer;

namespace brisvale {

// Watches the toolkit's start: a display that cannot be opened ends the program with one
// sentence on standard error and exit status 1, where the toolkit would abort. What the
// toolkit says meanwhile is held back and passed on once it has started.
class ToolkitStart {
 public:
  ToolkitStart();
  ~ToolkitStart();
  ToolkitStart(const ToolkitStart&) = delete;
  ToolkitStart& operator=(const ToolkitStart&) = delete;

  // The toolkit has started: its held-back messages go out, and later ones go straight on.
  void started();

 private:
  bool holding_ = true;
};

// What a launcher without a display prints before it ends.
inline constexpr char kNoDisplay[] =
    "brisvale-launcher: 无法打开启动器窗口：找不到可用的图形显示；没有窗口时请使用 "
    "brisvale-update。";

class BrisvaleLauncher {
 public:
  // `argc` and `argv` must outlive the application. Nothing in them is read: the launcher
  // takes no options, Qt's own included. The window's model works on `updater` and starts
  // the game with `startGame`.
  BrisvaleLauncher(int& argc, char** argv, Updater updater, LauncherModel::GameStarter startGame);
  ~BrisvaleLauncher();
  BrisvaleLauncher(const BrisvaleLauncher&) = delete;
  BrisvaleLauncher& operator=(const BrisvaleLauncher&) = delete;

  // When a launcher of this account already runs on the same install root, asks it to show
  // its window and returns 0 at once. Otherwise shows the window and runs until it is closed
  // and no check the player started is still running: such a check runs to its end with the
  // window closed, and a later start of the launcher shows the window again meanwhile.
  int exec();

 private:
  // Answers later starts of the launcher at `path`; without a socket there (it cannot be
  // made) a later start opens a window of its own, as it would with none of this.
  void answerLaterStarts(const QString& path);
  void showAgain();
  void quitWhenDone();

  ToolkitStart toolkit_;
  QApplication application_;
  std::filesystem::path root_;
  std::unique_ptr<LauncherView> window_;
  std::unique_ptr<QLocalServer> instances_;
};

}  // namespace brisvale
