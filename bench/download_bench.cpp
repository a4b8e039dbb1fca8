// Times the download of one large package as an install makes it (fetchPackage of a release
// without a chunk index: Download into the kept file, then moved into place) beside `curl -o`
// of the same URL from the same server, taking turns, and prints the ratio of the medians.
// bench/download.sh starts the server.
//
// usage: bench_download URL CA-FILE CONNECT-TO FOLDER BYTES [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "fetch/package_fetch.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string url;
  std::string caFile;
  std::string connectTo;
  fs::path folder;
  std::int64_t bytes = 0;
};

void checkSize(const fs::path& file, std::int64_t bytes) {
  if (fs::file_size(file) != static_cast<std::uintmax_t>(bytes)) {
    throw std::runtime_error(file.string() + " has the wrong size");
  }
  fs::remove(file);
}

double curlOnce(const Settings& settings) {
  fs::path out = settings.folder / "curl.bin";
  const std::vector<std::string> arguments = {"-sSf",         "--cacert",         settings.caFile,
                                              "--connect-to", settings.connectTo, "-o",
                                              out.string(),   settings.url};
  auto start = Clock::now();
  int status = brisvale::platform::ChildProcess("/usr/bin/curl", arguments).wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (status != 0) {
    throw std::runtime_error("curl failed");
  }
  checkSize(out, settings.bytes);
  return seconds;
}

double downloadOnce(const Settings& settings) {
  brisvale::platform::HttpSetup setup;
  setup.extraCAFile = settings.caFile;
  setup.connectTo = {settings.connectTo};
  fs::path out = settings.folder / "download.bin";
  // The plain download does not judge the package's hash, the install's checks do; here it
  // only names the kept file.
  const brisvale::PackageOffer offer{
      .url = settings.url, .bytes = settings.bytes, .sha256 = "bench"};
  const brisvale::PackagePlaces places{.kept = settings.folder / ".partial", .seeds = {}};
  long reports = 0;
  double last = 0;
  auto start = Clock::now();
  brisvale::fetchPackage(
      offer, out, places,
      [&](double fraction) {
        ++reports;
        last = fraction;
      },
      setup);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (last != 1.0 || reports == 0) {
    throw std::runtime_error("progress did not reach 1.0");
  }
  checkSize(out, settings.bytes);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: bench_download URL CA-FILE CONNECT-TO FOLDER BYTES [RUNS]\n");
    return 2;
  }
  Settings settings{argv[1], argv[2], argv[3], argv[4], std::atoll(argv[5])};
  int runs = argc == 7 ? std::atoi(argv[6]) : 5;
  try {
    // One untimed round of each warms the page cache and the server.
    curlOnce(settings);
    downloadOnce(settings);
    std::vector<double> curl;
    std::vector<double> ours;
    for (int run = 0; run < runs; ++run) {
      // Taking turns, and changing who goes first, spreads drifts of the machine evenly.
      if (run % 2 == 0) {
        curl.push_back(curlOnce(settings));
        ours.push_back(downloadOnce(settings));
      } else {
        ours.push_back(downloadOnce(settings));
        curl.push_back(curlOnce(settings));
      }
      std::printf("run %d: curl -o %.3f s, Download %.3f s\n", run + 1, curl.back(), ours.back());
    }
    double megabytes = static_cast<double>(settings.bytes) / 1e6;
    double curlMedian = median(curl);
    double oursMedian = median(ours);
    std::printf("curl -o   median %.3f s  %.0f MB/s\n", curlMedian, megabytes / curlMedian);
    std::printf("Download  median %.3f s  %.0f MB/s\n", oursMedian, megabytes / oursMedian);
    std::printf("download: ratio %.2f\n", oursMedian / curlMedian);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_download: %s\n", error.what());
    return 1;
  }
  return 0;
}
