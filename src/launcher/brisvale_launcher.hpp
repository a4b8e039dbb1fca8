// The application: the launcher's look for everything it shows, and its one window.
#pragma once

#include <QApplication>
#include <memory>

#include "launcher/launcher_view.hpp"

namespace brisvale {

class BrisvaleLauncher {
 public:
  // `argc` and `argv` must outlive the application. Nothing in them is read: the launcher
  // takes no options, Qt's own included.
  BrisvaleLauncher(int& argc, char** argv);

  // Shows the window and runs until it is closed.
  int exec();

  LauncherView& window() { return *window_; }

 private:
  QApplication application_;
  std::unique_ptr<LauncherView> window_;
};

}  // namespace brisvale
