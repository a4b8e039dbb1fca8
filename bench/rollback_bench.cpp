// The window's rollback on the disk of an install root: `bench_rollback ROOT RUNS` makes an
// install root at ROOT with an active build 5 and a previous build 4 on disk and runs the
// rollback RUNS times, through the launcher's model as the window's button does. For each
// run it measures the store's rollback itself (taking the lock, reading and verifying
// "previous.json", writing "active.json" atomically with its flushes) and how long the
// main thread was held by the model's rollback: its call, or the longest single event the
// main thread handled until it ended, whichever is longer. Gaps between an event loop's
// turns would count the scheduler's delays of a loaded machine as well. Prints the median,
// the 90th percentile and the maximum of each in milliseconds, one line each: "rollback
// MEDIAN P90 MAX" and "main-thread MEDIAN P90 MAX".
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/launcher_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// The value below which `share` of the values lie (nearest rank).
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::lround(share * static_cast<double>(values.size() - 1)));
  return values[rank];
}

void makeRoot(const fs::path& root) {
  using namespace brisvale::testing;
  fs::remove_all(root);
  fs::create_directories(root);
  writeFile(root / "active.json", signedManifest(sampleRelease(5)));
  writeFile(root / "previous.json", signedManifest(sampleRelease(4)));
  for (int build : {4, 5}) {
    fs::path programs =
        root / "versions" / ("build-" + std::to_string(build)) / "NewGame.app/Contents/MacOS";
    fs::create_directories(programs);
    writeFile(programs / "NewGame", "#!/bin/sh\n");
  }
}

// Keeps the longest time the main thread spent handling one event: a queued call, such as
// the one applying a worker's result, or anything else.
class TimedApplication : public QCoreApplication {
 public:
  using QCoreApplication::QCoreApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    Clock::time_point start = Clock::now();
    bool handled = QCoreApplication::notify(receiver, event);
    longest = std::max(longest, Clock::now() - start);
    return handled;
  }

  Clock::duration longest{};
};

void print(const char* what, const std::vector<double>& values) {
  std::printf("%s %.3f %.3f %.3f\n", what, percentile(values, 0.5), percentile(values, 0.9),
              percentile(values, 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: bench_rollback ROOT RUNS\n");
    return 2;
  }
  const fs::path root = argv[1];
  const int runs = std::atoi(argv[2]);
  TimedApplication application(argc, argv);
  try {
    makeRoot(root);
    const brisvale::Updater updater(root, brisvale::testing::testPublisher());
    brisvale::LauncherModel model(updater, {});

    std::vector<double> store;
    std::vector<double> mainThread;
    for (int run = 0; run < runs; ++run) {
      Clock::time_point start = Clock::now();
      updater.rollback();
      store.push_back(milliseconds(Clock::now() - start));

      application.longest = {};
      start = Clock::now();
      QCoro::Task<> rollingBack = model.rollback();
      Clock::duration call = Clock::now() - start;
      QCoro::waitFor(rollingBack);
      mainThread.push_back(milliseconds(std::max(call, application.longest)));
      if (model.status() != QStringLiteral("已切回上一版本，可直接启动。")) {
        throw std::runtime_error("the rollback failed: " + model.status().toStdString());
      }
    }
    print("rollback", store);
    print("main-thread", mainThread);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_rollback: %s\n", error.what());
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
