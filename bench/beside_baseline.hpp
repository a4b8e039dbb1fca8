// What every benchmark program here shares: its contenders run in interleaved
// repetitions, so all see the same machine, and the last line it prints is
// "NAME: ratio R", our median time over the baseline's.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace brisvale::bench {

// Where benchmarks keep their large inputs between runs.
inline std::filesystem::path dataFolder() {
  std::filesystem::path folder = BRISVALE_BENCH_DATA;
  std::filesystem::create_directories(folder);
  return folder;
}

// Runs a program (the path of its executable first, then its arguments) to its end with its
// standard output and error going to `output` (thrown away by default, as a shell's
// `>/dev/null 2>&1` would); throws unless it exits with status 0.
inline void runQuietly(const std::vector<std::string>& command,
                       const std::filesystem::path& output = "/dev/null") {
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::system_category(), output.string());
  }
  int status = -1;
  try {
    platform::ChildProcess child(command[0], {command.begin() + 1, command.end()},
                                 platform::SpawnOptions{.output = fd, .error = fd});
    status = child.wait();
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (status != 0) {
    throw std::runtime_error(command[0] + " failed");
  }
}

// Puts what the run before left to the disk of `folder`'s file system, outside either
// side's time: the blocks of the files it removed are given back (and, with the "discard"
// mount option, trimmed) and its unwritten pages written with the next commit of the file
// system's journal. Not settled, that commit is the first flush of the next run, and a side
// that flushes, as the install does and the standard tools do not, pays for the run before.
inline void settle(const std::filesystem::path& folder) {
  runQuietly({"/usr/bin/sync", "-f", folder.string()});
}

// Shows the usual table and keeps each benchmark's median real time.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

// Runs every registered benchmark `repetitions` times in random interleaving (flags given
// on the command line win) and returns the median real time of each by name, empty when
// the command line was wrong.
inline std::map<std::string, double> runInterleaved(int argc, char** argv, int repetitions) {
  std::vector<std::string> flags{argv[0], "--benchmark_repetitions=" + std::to_string(repetitions),
                                 "--benchmark_enable_random_interleaving=true",
                                 "--benchmark_display_aggregates_only=true"};
  for (int i = 1; i < argc; ++i) {
    flags.emplace_back(argv[i]);
  }
  std::vector<char*> pointers;
  for (std::string& flag : flags) {
    pointers.push_back(flag.data());
  }
  int count = static_cast<int>(pointers.size());
  benchmark::Initialize(&count, pointers.data());
  if (benchmark::ReportUnrecognizedArguments(count, pointers.data())) {
    return {};
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.medians();
}

// Prints "NAME: ratio R", R the median of `ours` over that of `baseline`. Returns the exit
// status: 1 when either has no result.
inline int printRatio(const std::string& name, const std::map<std::string, double>& medians,
                      const std::string& ours, const std::string& baseline) {
  if (medians.count(ours) == 0 || medians.count(baseline) == 0) {
    std::fprintf(stderr, "%s: no result for %s or %s\n", name.c_str(), ours.c_str(),
                 baseline.c_str());
    return 1;
  }
  std::printf("%s: ratio %.3f\n", name.c_str(), medians.at(ours) / medians.at(baseline));
  std::fflush(stdout);
  return 0;
}

}  // namespace brisvale::bench
