#include "launcher/brisvale_launcher.hpp"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launcher_icon.hpp"
#include "platform/launcher_socket.hpp"

namespace brisvale {
namespace {

// Qt reads switches such as -style or -stylesheet from the command line: hand it the
// program's name only.
int& programNameOnly(int& argc) {
  argc = argc > 0 ? 1 : 0;
  return argc;
}

// A toolkit message held back during the start, with copies of the texts its context points
// to.
struct HeldMessage {
  QtMsgType type;
  std::string file;
  int line;
  std::string function;
  std::string category;
  QString text;
};

std::mutex heldMutex;
std::vector<HeldMessage> held;
QtMessageHandler passedOn = nullptr;

void holdBack(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // The only fatal message of the toolkit's start is that no display or platform could be
    // opened. A player reads one sentence instead of the toolkit's abort.
    std::fputs(kNoDisplay, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  const std::lock_guard lock(heldMutex);
  held.push_back({type, context.file ? context.file : "", context.line,
                  context.function ? context.function : "",
                  context.category ? context.category : "", text});
}

// The messages a launcher leaves for another running one: a request to show its window, and
// the answer that it did.
constexpr char kShow[] = "show\n";
constexpr char kShown[] = "shown\n";

// Asks the launcher answering at `path` to show its window; true once it says it has.
bool shownByRunningLauncher(const QString& path) {
  // Only a socket of this account's is its own launcher's: a name another account took
  // first is passed by, and this start opens its own window.
  if (!platform::isOwnSocket(path.toStdString())) {
    return false;
  }
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(1000)) {
    return false;
  }
  socket.write(kShow);
  // A launcher whose main thread is stuck does not answer in time: this start then opens a
  // window of its own rather than none.
  QDeadlineTimer deadline(3000);
  QByteArray answer;
  while (!answer.contains('\n') && !deadline.hasExpired() &&
         socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
    answer += socket.readAll();
  }
  answer += socket.readAll();
  return answer == kShown;
}

}  // namespace

ToolkitStart::ToolkitStart() {
  passedOn = qInstallMessageHandler(holdBack);
}

ToolkitStart::~ToolkitStart() {
  started();
}

void ToolkitStart::started() {
  if (!holding_) {
    return;
  }
  holding_ = false;
  qInstallMessageHandler(passedOn);
  std::vector<HeldMessage> messages;
  {
    const std::lock_guard lock(heldMutex);
    messages.swap(held);
  }
  for (const HeldMessage& message : messages) {
    const QMessageLogContext context(message.file.empty() ? nullptr : message.file.c_str(),
                                     message.line,
                                     message.function.empty() ? nullptr : message.function.c_str(),
                                     message.category.empty() ? nullptr : message.category.c_str());
    // Qt hands back its own default handler when none was installed before.
    passedOn(message.type, context, message.text);
  }
}

BrisvaleLauncher::BrisvaleLauncher(int& argc, char** argv, Updater updater,
                                   LauncherModel::GameStarter startGame)
    : application_(programNameOnly(argc), argv), root_(updater.root()) {
  toolkit_.started();
  // Menus and tool tips, such as the status text's copy menu, match the window.
  QApplication::setStyle(launcherStyle());
  QApplication::setPalette(launcherPalette());
  QApplication::setWindowIcon(launcherIcon(QStringLiteral(":/icons")));
  // Ties the window to its desktop entry where the desktop asks for one (Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral("io.brisvale.Launcher"));
  window_ = std::make_unique<LauncherView>(
      std::make_unique<LauncherModel>(std::move(updater), std::move(startGame)));
}

// The window, and with it the model, goes before the socket, so no later start is answered
// by a launcher that is ending.
BrisvaleLauncher::~BrisvaleLauncher() {
  instances_.reset();
  window_.reset();
}

int BrisvaleLauncher::exec() {
  const QString path = QString::fromStdString(platform::launcherSocketPath(root_));
  if (shownByRunningLauncher(path)) {
    return 0;
  }
  answerLaterStarts(path);
  if (instances_ == nullptr && shownByRunningLauncher(path)) {
    return 0;  // another start made the socket first, a moment ago
  }
  // A check the player started runs to its end after the window is closed: the program
  // ends when both are over, not with the last window.
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(
      window_.get(), &LauncherView::closed, window_.get(), [this] { quitWhenDone(); },
      Qt::QueuedConnection);
  QObject::connect(&window_->model(), &LauncherModel::busyChanged, window_.get(),
                   [this] { quitWhenDone(); });
  window_->show();
  return QApplication::exec();
}

void BrisvaleLauncher::answerLaterStarts(const QString& path) {
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  bool listening = server->listen(path);
  if (!listening && server->serverError() == QAbstractSocket::AddressInUseError &&
      platform::isOwnSocket(path.toStdString()) && !shownByRunningLauncher(path)) {
    // Nobody answers there: a launcher that was killed left its socket behind.
    QLocalServer::removeServer(path);
    listening = server->listen(path);
  }
  if (!listening) {
    return;
  }
  QLocalServer* answering = server.get();
  QObject::connect(answering, &QLocalServer::newConnection, answering, [this, answering] {
    while (QLocalSocket* peer = answering->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > 64) {
            peer->abort();  // not a launcher's request
          }
          return;
        }
        if (peer->readLine(64) == kShow) {
          showAgain();
          peer->write(kShown);
          peer->flush();
        }
        peer->disconnectFromServer();
      });
    }
  });
  instances_ = std::move(server);
}

void BrisvaleLauncher::showAgain() {
  // A window closed while the player's check runs comes back as it was; a minimised one is
  // restored; either is brought to the front.
  window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void BrisvaleLauncher::quitWhenDone() {
  if (!window_->isVisible() && !window_->model().busy()) {
    QCoreApplication::quit();
  }
}

}  // namespace brisvale
