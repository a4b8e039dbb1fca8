// The application: the launcher's look for everything it shows, and its one window.
#pragma once

#include <QApplication>
#include <memory>

#include "launcher/launcher_model.hpp"
#include "launcher/launcher_view.hpp"
#include "store/updater.hpp"

namespace brisvale {

class BrisvaleLauncher {
 public:
  // `argc` and `argv` must outlive the application. Nothing in them is read: the launcher
  // takes no options, Qt's own included. The window's model works on `updater` and starts
  // the game with `startGame`.
  BrisvaleLauncher(int& argc, char** argv, Updater updater, LauncherModel::GameStarter startGame);

  // Shows the window and runs until it is closed.
  int exec();

 private:
  QApplication application_;
  std::unique_ptr<LauncherView> window_;
};

}  // namespace brisvale
