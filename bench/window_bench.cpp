// Time from a process's start to the first painted frame of the launcher window, beside a
// bare Qt Widgets window with one label, both offscreen and each in fresh processes taking
// turns; and the peak memory of those processes. Prints the medians, the memory ratio and,
// last, "window: ratio R" with R the launcher's time over the bare window's.
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/brisvale_launcher.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "support/support.hpp"

namespace {

std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Once the process's first window has been painted and the frame handed on, prints the
// clock and the process's peak memory so far, in KiB, and ends the process at once: what
// comes after the first frame is not measured.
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
            long long now = nowNanoseconds();
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            std::printf("%lld %ld\n", now, usage.ru_maxrss);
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

// Starts this program again to show `which`, and measures it. Qt's remarks about the
// offscreen platform go to the captured error stream, where they do not bury the figures.
Run measure(const char* self, const char* which) {
  std::int64_t start = nowNanoseconds();
  brisvale::testing::ProgramResult shown = brisvale::testing::runProgram(self, {"--show", which});
  long long painted = 0;
  long peakKiB = 0;
  if (shown.exitStatus != 0 ||
      std::sscanf(shown.out.c_str(), "%lld %ld", &painted, &peakKiB) != 2) {
    throw std::runtime_error(std::string("the ") + which + " window did not paint");
  }
  double nanoseconds = static_cast<double>(painted - start);
  return {nanoseconds / 1e6, static_cast<double>(peakKiB) / 1024};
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
  ::setenv("XDG_STATE_HOME", data.path().c_str(), 1);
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
