#include "launcher/brisvale_launcher.hpp"

#include <utility>

#include "launcher/launcher_icon.hpp"

namespace brisvale {
namespace {

// Qt reads switches such as -style or -stylesheet from the command line: hand it the
// program's name only.
int& programNameOnly(int& argc) {
  argc = argc > 0 ? 1 : 0;
  return argc;
}

}  // namespace

BrisvaleLauncher::BrisvaleLauncher(int& argc, char** argv, Updater updater,
                                   LauncherModel::GameStarter startGame)
    : application_(programNameOnly(argc), argv) {
  // Menus and tool tips, such as the status text's copy menu, match the window.
  QApplication::setStyle(launcherStyle());
  QApplication::setPalette(launcherPalette());
  QApplication::setWindowIcon(launcherIcon(QStringLiteral(":/icons")));
  // Ties the window to its desktop entry where the desktop asks for one (Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral("io.brisvale.Launcher"));
  window_ = std::make_unique<LauncherView>(
      std::make_unique<LauncherModel>(std::move(updater), std::move(startGame)));
}

int BrisvaleLauncher::exec() {
  window_->show();
  return QApplication::exec();
}

}  // namespace brisvale
