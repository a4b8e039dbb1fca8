// Time from a process's start to the first painted frame of the launcher window, beside a
// bare Qt Widgets window with one label, both offscreen and each in fresh processes taking
// turns; and the peak memory of those processes. Prints the medians, the memory ratio and,
// last, "window: ratio R" with R the launcher's time over the bare window's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/brisvale_launcher.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Once the process's first window has been painted and the frame handed on, prints the
// clock and ends the process at once: what comes after the first frame is not measured.
class FirstFrame : public QObject {
 public:
  FirstFrame() { qApp->installEventFilter(this); }

  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && !seen_ && object->isWidgetType() &&
        static_cast<QWidget*>(object)->isWindow()) {
      seen_ = true;
      // Queued, so it runs after the rest of this frame has been painted and flushed.
      QMetaObject::invokeMethod(
          qApp,
          [] {
            std::printf("%lld\n", static_cast<long long>(nowNanoseconds()));
            std::fflush(stdout);
            std::_Exit(0);
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  bool seen_ = false;
};

// The launcher as its program's main makes it.
int showLauncher(int& argc, char** argv) {
  brisvale::BrisvaleLauncher launcher(
      argc, argv, brisvale::Updater(brisvale::builtInPublisher(), brisvale::builtInHttpSetup()),
      brisvale::platform::startApplication);
  FirstFrame frame;
  return launcher.exec();
}

int showBareWindow(int& argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("下一段生活，由你开始。"), &window));
  FirstFrame frame;
  window.show();
  return QApplication::exec();
}

struct Run {
  double milliseconds;
  double peakMiB;
};

// Starts this program again to show `which`, and measures it.
Run measure(const char* self, const char* which) {
  int out[2];
  if (::pipe(out) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // Qt's remarks about the offscreen platform would bury the figures.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--show"),
                          const_cast<char*>(which), nullptr};
  std::int64_t start = nowNanoseconds();
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    ::close(out[0]);
    throw std::system_error(error, std::system_category(), self);
  }
  std::string printed;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno != EINTR) {
      break;
    }
    if (got > 0) {
      printed.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.empty()) {
    throw std::runtime_error(std::string("the ") + which + " window did not paint");
  }
  double nanoseconds = static_cast<double>(std::stoll(printed) - start);
  return {nanoseconds / 1e6, static_cast<double>(usage.ru_maxrss) / 1024};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--show") {
    int qtArgc = 1;
    return std::string_view(argv[2]) == "launcher" ? showLauncher(qtArgc, argv)
                                                   : showBareWindow(qtArgc, argv);
  }

  // Both windows draw offscreen, and the launcher's install root lies in a folder of its
  // own, empty, as on a first start.
  brisvale::testing::TemporaryFolder data;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", data.path().c_str(), 1);

  constexpr const char* kSelf = "/proc/self/exe";
  constexpr int kWarmUp = 2;
  constexpr int kRuns = 101;
  std::vector<double> oursTime;
  std::vector<double> oursMemory;
  std::vector<double> bareTime;
  std::vector<double> bareMemory;
  try {
    for (int i = 0; i < kWarmUp + kRuns; ++i) {
      // Taking turns, so that a slow moment of the machine falls on both alike.
      bool launcherFirst = i % 2 == 0;
      Run first = measure(kSelf, launcherFirst ? "launcher" : "bare");
      Run second = measure(kSelf, launcherFirst ? "bare" : "launcher");
      if (i < kWarmUp) {
        continue;
      }
      const Run& ours = launcherFirst ? first : second;
      const Run& bare = launcherFirst ? second : first;
      oursTime.push_back(ours.milliseconds);
      oursMemory.push_back(ours.peakMiB);
      bareTime.push_back(bare.milliseconds);
      bareMemory.push_back(bare.peakMiB);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "window: %s\n", error.what());
    return 1;
  }

  double time = median(oursTime) / median(bareTime);
  double memory = median(oursMemory) / median(bareMemory);
  std::printf("start to first painted frame, offscreen; medians of %d fresh processes each\n",
              kRuns);
  std::printf("  launcher window   %7.1f ms   peak memory %6.1f MiB\n", median(oursTime),
              median(oursMemory));
  std::printf("  bare window       %7.1f ms   peak memory %6.1f MiB\n", median(bareTime),
              median(bareMemory));
  std::printf("window/memory: ratio %.3f\n", memory);
  std::printf("window: ratio %.3f\n", time);
  return 0;
}
