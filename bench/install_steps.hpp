// What the install benchmarks share: an install's steps timed one after the other, and the
// median of each step over several runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "store/install_tools.hpp"

namespace brisvale::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each step's time of one run, in the order the steps ran.
struct Steps {
  std::vector<std::pair<std::string, double>> times;
  double total() const {
    double sum = 0;
    for (const auto& [name, time] : times) {
      sum += time;
    }
    return sum;
  }
};

// Notes each step's time as the step ends: the time since the start or the step before.
class StepTimer {
 public:
  StepTimer() { start(); }
  // Forgets the steps noted and starts again from now.
  void start() {
    steps_ = {};
    mark_ = Clock::now();
  }
  void lap(const char* name) {
    const Clock::time_point now = Clock::now();
    steps_.times.emplace_back(name, seconds(now - mark_));
    mark_ = now;
  }
  const Steps& steps() const { return steps_; }

 private:
  Steps steps_;
  Clock::time_point mark_;
};

// Prints each step's median over `runs`, named as in the first run.
inline void printSteps(const char* who, const std::vector<Steps>& runs) {
  std::printf("%s:\n", who);
  for (std::size_t i = 0; i < runs.front().times.size(); ++i) {
    std::vector<double> values;
    for (const Steps& run : runs) {
      values.push_back(i < run.times.size() ? run.times[i].second : 0);
    }
    std::printf("  %-30s %7.3f s\n", runs.front().times[i].first.c_str(), median(values));
  }
}

// `tools` noting on `timer` each step as it ends: `beforeUnpacking` (what ran before the
// unpacking began: the fetch, or its checks), "unpack", "seal check" and "flush (with
// release.json)".
inline InstallTools lapped(InstallTools tools, StepTimer& timer, const char* beforeUnpacking) {
  auto lap = [&timer](const char* name) { timer.lap(name); };
  tools.extract = [lap, beforeUnpacking, extract = tools.extract](
                      const std::filesystem::path& archive, const std::filesystem::path& content,
                      const std::vector<std::string>& names, const std::stop_token& stop) {
    lap(beforeUnpacking);
    extract(archive, content, names, stop);
    lap("unpack");
  };
  tools.checkCodeSignature = [lap, check = tools.checkCodeSignature](
                                 const std::filesystem::path& app, const std::stop_token& stop) {
    check(app, stop);
    lap("seal check");
  };
  tools.flushTree = [lap, flush = tools.flushTree](const std::filesystem::path& folder,
                                                   const std::stop_token& stop) {
    flush(folder, stop);
    lap("flush (with release.json)");
  };
  return tools;
}

}  // namespace brisvale::bench
