#include "launcher/brisvale_launcher.hpp"

#include <QDirIterator>
#include <QIcon>
#include <utility>

namespace brisvale {
namespace {

// Qt reads switches such as -style or -stylesheet from the command line: hand it the
// program's name only.
int& programNameOnly(int& argc) {
  argc = argc > 0 ? 1 : 0;
  return argc;
}

// The desktop entry's icon in each size it is drawn in (the resource :/icons).
QIcon launcherIcon() {
  QIcon icon;
  QDirIterator sizes(QStringLiteral(":/icons"), {QStringLiteral("*.png")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (sizes.hasNext()) {
    icon.addFile(sizes.next());
  }
  return icon;
}

}  // namespace

BrisvaleLauncher::BrisvaleLauncher(int& argc, char** argv, Updater updater,
                                   LauncherModel::GameStarter startGame)
    : application_(programNameOnly(argc), argv) {
  // Menus and tool tips, such as the status text's copy menu, match the window.
  QApplication::setStyle(launcherStyle());
  QApplication::setPalette(launcherPalette());
  QApplication::setWindowIcon(launcherIcon());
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
