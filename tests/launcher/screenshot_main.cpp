// Shows the real launcher window on the X server named by DISPLAY in its tallest state
// (busy, with the rollback button and a two-line status) and saves what the server shows
// of it to the PNG file named by the one argument.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <exception>
#include <optional>

#include "launcher/brisvale_launcher.hpp"
#include "scenes.hpp"
#include "support/support.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launcher_screenshot OUT.png\n");
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setStyle(brisvale::launcherStyle());
  QApplication::setPalette(brisvale::launcherPalette());
  try {
    brisvale::testing::TemporaryFolder root;
    std::optional<brisvale::testing::HttpsServer> server(std::in_place);
    brisvale::LauncherView view(brisvale::testing::testModel(root.path(), {}, server->setup()));
    brisvale::testing::showBusyWithLongStatus(view, root.path(), *server);
    if (!QTest::qWaitForWindowExposed(&view)) {
      std::fprintf(stderr, "launcher_screenshot: the window was never shown\n");
      return 1;
    }
    // Paint now and read the pixels back from the server, before the waiting check can
    // end and the window leave its busy state.
    view.repaint();
    QPixmap shot = view.screen()->grabWindow(view.winId());
    if (!view.model().busy() || shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]))) {
      std::fprintf(stderr, "launcher_screenshot: no screenshot of the busy window\n");
      return 1;
    }
    std::printf("saved %s (%dx%d)\n", argv[1], shot.width(), shot.height());
    server.reset();  // ends the waiting check, which the view waits for as it goes
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "launcher_screenshot: %s\n", error.what());
    return 1;
  }
}
