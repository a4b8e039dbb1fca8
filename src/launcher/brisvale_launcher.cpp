#include "launcher/brisvale_launcher.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QIcon>
#include <QSize>
#include <QStringList>
#include <utility>

namespace brisvale {
namespace {

// Qt reads switches such as -style or -stylesheet from the command line: hand it the
// program's name only.
int& programNameOnly(int& argc) {
  argc = argc > 0 ? 1 : 0;
  return argc;
}

// The desktop entry's icon in each size it is drawn in (the resource :/icons, a folder
// "WxH" for each). Given its size, a picture is read when it is first drawn; without one,
// QIcon reads every picture at once to learn its size, before the window can show.
QIcon launcherIcon() {
  QIcon icon;
  QDirIterator pictures(QStringLiteral(":/icons"), {QStringLiteral("*.png")}, QDir::Files,
                        QDirIterator::Subdirectories);
  while (pictures.hasNext()) {
    const QFileInfo picture(pictures.next());
    const QStringList size = picture.dir().dirName().split(u'x');
    bool wide = false;
    bool high = false;
    const QSize pixels(size.value(0).toInt(&wide), size.value(1).toInt(&high));
    icon.addFile(picture.filePath(), wide && high ? pixels : QSize());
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
