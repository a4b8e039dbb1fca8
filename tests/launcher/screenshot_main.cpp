// Shows the real launcher window on the X server named by DISPLAY in one scene and saves
// what the server shows of it to a PNG file:
//   busy     its tallest state: busy, with the rollback button and a status too long for
//            its lines
//   offline  the check failed as the publisher cannot be reached (connection refused), the
//            technical text shown as the status's tooltip
//   damaged  the game's start refused by a damaged "active.json", with its tooltip
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "launcher/brisvale_launcher.hpp"
#include "scenes.hpp"
#include "support/support.hpp"
#include "toolkit_warnings.hpp"

namespace {

using namespace brisvale;

bool save(const QPixmap& shot, const char* file) {
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(file))) {
    return false;
  }
  std::printf("saved %s (%dx%d)\n", file, shot.width(), shot.height());
  return true;
}

int busy(const char* file) {
  testing::TemporaryFolder folder;
  std::filesystem::path root = testing::longRoot(folder.path());
  std::optional<testing::HttpsServer> server(std::in_place);
  LauncherView view(testing::testModel(root, {}, server->setup()));
  testing::showBusyWithLongStatus(view, root, *server);
  if (!QTest::qWaitForWindowExposed(&view)) {
    std::fprintf(stderr, "launcher_screenshot: the window was never shown\n");
    return 1;
  }
  // Paint now and read the pixels back from the server, before the waiting check can
  // end and the window leave its busy state.
  view.repaint();
  QPixmap shot = view.screen()->grabWindow(view.winId());
  if (!view.model().busy() || !save(shot, file)) {
    std::fprintf(stderr, "launcher_screenshot: no screenshot of the busy window\n");
    return 1;
  }
  server.reset();  // ends the waiting check, which the view waits for as it goes
  return 0;
}

// A failed check with the status's tooltip open: the window and the tooltip in one shot.
int failed(const char* scene, const char* file) {
  testing::TemporaryFolder root;
  LauncherView view(testing::testModel(root.path()));
  testing::showFailedCheck(view, root.path());  // the publisher refuses the connection
  if (std::strcmp(scene, "damaged") == 0) {
    // Cut off halfway, as by a full disk or a crash of an older launcher, and found by the
    // game's start (a check installs the offered build in its place).
    std::string manifest = testing::signedManifest(testing::sampleRelease(5));
    testing::writeFile(root / "active.json", manifest.substr(0, manifest.size() / 2));
    view.findChild<QPushButton*>(QStringLiteral("launch"))->click();
  }
  if (!QTest::qWaitForWindowExposed(&view)) {
    std::fprintf(stderr, "launcher_screenshot: the window was never shown\n");
    return 1;
  }
  auto* status = view.findChild<QLabel*>(QStringLiteral("status"));
  QPoint below = status->mapToGlobal(QPoint(status->width() / 4, status->height()));
  QToolTip::showText(below, status->toolTip(), status);
  if (!QTest::qWaitFor([] { return QToolTip::isVisible(); }, 5000)) {
    std::fprintf(stderr, "launcher_screenshot: the status has no tooltip\n");
    return 1;
  }
  QTest::qWait(300);  // the tooltip fades in
  QRect frame = view.frameGeometry();
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->inherits("QTipLabel")) {
      frame = frame.united(window->frameGeometry());
    }
  }
  QPixmap shot = view.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  return save(shot, file) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "busy") != 0 && std::strcmp(argv[1], "offline") != 0 &&
                    std::strcmp(argv[1], "damaged") != 0)) {
    std::fprintf(stderr, "usage: launcher_screenshot busy|offline|damaged OUT.png\n");
    return 2;
  }
  brisvale::testing::ToolkitWarnings warnings;
  int status = 1;
  {
    QApplication application(argc, argv);
    QApplication::setStyle(launcherStyle());
    QApplication::setPalette(launcherPalette());
    try {
      status = std::strcmp(argv[1], "busy") == 0 ? busy(argv[2]) : failed(argv[1], argv[2]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "launcher_screenshot: %s\n", error.what());
    }
  }
  // A warning while the application closed counts as well.
  return brisvale::testing::ToolkitWarnings::report() != 0 ? 1 : status;
}
