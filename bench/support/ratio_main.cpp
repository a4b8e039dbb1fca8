/*
 * Runs the registered benchmarks through a reporter that prints the usual figures and records each
 * time by benchmark name. Once all have run, the times are matched by name into pairs, giving a
 * ratio per case and one overall. With no usable pair, the exit status is 1.
 */
#include "support/ratio_main.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace brisvale::bench {
namespace {

// Passes everything on to the console reporter and keeps each run's time per iteration.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs and aggregates such as mean or median rows would otherwise enter the ratios as
      // if they were measurements.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) {
        continue;
      }
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int runWithRatio(const char* name, int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  double logSum = 0;
  int cases = 0;
  for (const auto& [benchmark, ours] : collector.times) {
    if (benchmark.rfind("ours/", 0) != 0) {
      continue;
    }
    std::string caseName = benchmark.substr(5);
    auto baseline = collector.times.find("baseline/" + caseName);
    // A case without a baseline, or with a zero time to divide by, is left out of the mean.
    if (baseline == collector.times.end() || baseline->second <= 0) {
      continue;
    }
    double ratio = ours / baseline->second;
    std::printf("%s/%s: ratio %.3f\n", name, caseName.c_str(), ratio);
    logSum += std::log(ratio);
    ++cases;
  }
  if (cases == 0) {
    std::fprintf(stderr, "%s: no pair of ours/ and baseline/ results\n", name);
    return 1;
  }
  // Averaging logarithms weighs a doubling and a halving alike: ratios 2 and 0.5 give 1, not 1.25.
  std::printf("%s: ratio %.3f\n", name, std::exp(logSum / cases));
  return 0;
}

}  // namespace brisvale::bench
