// validateZip of a 199,999-entry archive beside the bare run of the two listing tools on it,
// their output thrown away. Between the two, the tools alone with their output read from a
// pipe, as validateZip must read it, but not checked: the cost of capturing the output at
// all. validateZip comes in under it by reading the long listing in shares at once.
#include <iostream>

#include "archive/zip_check.hpp"
#include "beside_baseline.hpp"
#include "platform/process.hpp"
#include "support/archives.hpp"

namespace {

namespace fs = std::filesystem;
using brisvale::platform::systemZipTools;

const fs::path& archive() {
  static const fs::path path = [] {
    fs::path file = brisvale::bench::dataFolder() / "listing-199999.zip";
    if (!fs::exists(file)) {
      brisvale::testing::writeZipOfManyFiles(file, brisvale::kMostEntries);
    }
    return file;
  }();
  return path;
}

void validateZipOurs(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t entries = brisvale::validateZip(archive()).size();
    benchmark::DoNotOptimize(entries);
  }
}

void listingToolsCaptured(benchmark::State& state) {
  auto ignore = [](std::string_view) {};
  for (auto _ : state) {
    bool listed = brisvale::platform::runTool(systemZipTools().unzip,
                                              {"-Z", "-1", archive().string()}, ignore) == 0 &&
                  brisvale::platform::runTool(systemZipTools().zipinfo, {"-l", archive().string()},
                                              ignore) == 0;
    if (!listed) {
      state.SkipWithError("a listing tool failed");
    }
  }
}

void listingTools(benchmark::State& state) {
  for (auto _ : state) {
    brisvale::bench::runQuietly({systemZipTools().unzip.string(), "-Z", "-1", archive().string()});
    brisvale::bench::runQuietly({systemZipTools().zipinfo.string(), "-l", archive().string()});
  }
}

BENCHMARK(validateZipOurs)
    ->Name("validateZip")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listingToolsCaptured)
    ->Name("tools_output_captured")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listingTools)
    ->Name("unzip_and_zipinfo")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::cout << "archive " << archive() << ": " << brisvale::validateZip(archive()).size()
            << " entries" << std::endl;
  auto medians = brisvale::bench::runInterleaved(argc, argv, 7);
  if (medians.count("tools_output_captured") != 0) {
    brisvale::bench::printRatio("listing, capturing the output alone", medians,
                                "tools_output_captured", "unzip_and_zipinfo");
    brisvale::bench::printRatio("listing, checks over captured output", medians, "validateZip",
                                "tools_output_captured");
  }
  return brisvale::bench::printRatio("listing", medians, "validateZip", "unzip_and_zipinfo");
}
