// An update by chunks beside the whole download of the same update, in the same run: build 1
// (1 GiB in 2,000 files that do not compress, so the packer stores them) is installed, and
// build 2 changes about 5 % of its bytes (80 files rewritten, the middle quarter of 40 more
// replaced, 20 renamed). Each run installs build 2 once from a manifest without its index
// (the whole package) and once from one with it, from nginx over loopback HTTPS, after
// going back to build 1. bench/delta.sh starts the server and calls this.
//
// usage: bench_delta prepare DATA
//        bench_delta run DATA CA-FILE CONNECT-TO ACCESS-LOG [RUNS [RATE]]
//        bench_delta repair DATA CA-FILE CONNECT-TO ACCESS-LOG [RUNS]
//
// `repair` installs build 2, then in each run damages about 1 % of its bytes (files
// deleted, cut to half, a stretch overwritten) and repairs it (Updater::repair), printing
// the bytes nginx sent (the ranges and the chunk index) over the damaged bytes and ending
// with "repair: ratio R", R that quotient's median (goal <= 1.5). bench/repair.sh calls it.
//
// Prints the bytes fetched over the package's size, and ends with "delta: ratio R", R the
// update's median time over the whole download's. RATE (bytes a second) says that the
// server sends each connection no faster than that (bench/delta.sh throttled). The whole
// download uses one connection and the ranges up to four, so the ranges could go faster
// than one link of that rate would carry them; R then counts the time the fetched bytes
// take at RATE once more on top of the update's, a bound from above for one shared link.
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "beside_baseline.hpp"
#include "chunks/chunk_index.hpp"
#include "chunks/index_rules.hpp"
#include "hash/file_hash.hpp"
#include "hash/sha256.hpp"
#include "install_steps.hpp"
#include "platform/files.hpp"
#include "publish/pack.hpp"
#include "publish/package_index.hpp"
#include "publish/seal.hpp"
#include "publish/signing.hpp"
#include "store/install_tools.hpp"
#include "store/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisvale;
using bench::Clock;
using bench::median;
using bench::printSteps;
using bench::seconds;
using bench::Steps;

constexpr char kHost[] = "cdn.brisvale.test";
constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 512 * 1024;

std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return bytes;
}

fs::path assetOf(const fs::path& app, int i, const std::string& name) {
  return app / "Contents" / "Resources" / ("pack-" + std::to_string(i / 100)) / name;
}

std::string assetName(int i) {
  return "asset-" + std::to_string(i) + ".bin";
}

std::int64_t unpackedSize(const fs::path& app) {
  std::int64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    if (entry.is_regular_file()) {
      total += static_cast<std::int64_t>(entry.file_size());
    }
  }
  return total;
}

// Seals and packs `app` as build `build`'s package in DATA/www and writes its manifests:
// "manifest-N.json" names the chunk index when `index` is set, "manifest-N-whole.json"
// never does.
void publishBuild(const fs::path& data, const fs::path& app, std::int64_t build, bool index,
                  const KeyPair& release, const KeyPair& code) {
  seal(app, code.privateKeyPem);
  const std::string name = "bench-" + std::to_string(build) + ".zip";
  const fs::path package = data / "www" / "releases" / "packages" / name;
  fs::create_directories(package.parent_path());
  fs::remove(package);
  pack(app, package);
  Release manifest{
      .schema = 1,
      .platform = "macos-arm64",
      .build = build,
      .version = "bench " + std::to_string(build),
      .available = true,
      .expires_at = "2999-01-01T00:00:00.000Z",
      .notes = "bench",
      .url = std::string("https://") + kHost + "/releases/packages/" + name,
      .sha256 = fileHash(package),
      .bytes = static_cast<std::int64_t>(fs::file_size(package)),
      .unpacked_bytes = unpackedSize(app),
      .entry = "NewGame.app",
  };
  const std::string stem = "manifest-" + std::to_string(build);
  platform::writeFileAtomically(data / (stem + "-whole.json"),
                                signedDocument(toJson(manifest).dump(), release.privateKeyPem));
  if (index) {
    const ChunkIndex chunks = makeChunkIndex(package);
    const std::string bytes = encodeChunkIndex(chunks);
    platform::writeFileAtomically(chunkIndexBeside(package.string()), bytes);
    manifest.delta = PackageDelta{
        .bytes = static_cast<std::int64_t>(bytes.size()),
        .sha256 = hexOf(sha256Of(bytes)),
        .chunk_min = chunks.chunker.min,
        .chunk_avg = chunks.chunker.avg,
        .chunk_max = chunks.chunker.max,
    };
  }
  platform::writeFileAtomically(data / (stem + ".json"),
                                signedDocument(toJson(manifest).dump(), release.privateKeyPem));
}

void prepare(const fs::path& data) {
  if (fs::exists(data / "prepared")) {
    return;
  }
  fs::create_directories(data);
  const KeyPair release = generateKeyPair();
  const KeyPair code = generateKeyPair();
  platform::writeFileAtomically(data / "release.pub", release.publicKeyPem);
  platform::writeFileAtomically(data / "code.pub", code.publicKeyPem);

  const fs::path one = data / "source-1" / "NewGame.app";
  fs::remove_all(data / "source-1");
  fs::create_directories(one / "Contents" / "MacOS");
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories(assetOf(one, i, "").parent_path());
    platform::writeFileAtomically(assetOf(one, i, assetName(i)), randomBytes(kFileBytes));
  }
  platform::writeFileAtomically(one / "Contents" / "MacOS" / "NewGame", "#!/bin/sh\n");
  fs::permissions(one / "Contents" / "MacOS" / "NewGame", fs::perms::owner_exec,
                  fs::perm_options::add);
  publishBuild(data, one, 1, false, release, code);

  // The patch, spread over the build: every 25th file rewritten, every 50th one from the
  // 10th on has its middle quarter replaced, every 100th from the 20th renamed.
  const fs::path two = data / "source-2" / "NewGame.app";
  fs::remove_all(data / "source-2");
  fs::create_directories(two.parent_path());
  fs::copy(one, two, fs::copy_options::recursive);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path asset = assetOf(two, i, assetName(i));
    if (i % 25 == 0) {
      platform::writeFileAtomically(asset, randomBytes(kFileBytes));
    } else if (i % 50 == 10) {
      std::string bytes = platform::readFile(asset);
      bytes.replace(kFileBytes * 3 / 8, kFileBytes / 4, randomBytes(kFileBytes / 4));
      platform::writeFileAtomically(asset, bytes);
    } else if (i % 100 == 20) {
      fs::rename(asset, assetOf(two, i, "moved-" + std::to_string(i) + ".bin"));
    }
  }
  publishBuild(data, two, 2, true, release, code);
  platform::writeFileAtomically(data / "prepared", "");
}

// Body bytes nginx has sent of `path` so far, from its access log in the combined format.
std::int64_t bytesSent(const fs::path& log, const std::string& path) {
  std::ifstream in(log);
  std::string line;
  std::int64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string value;
    while (fields >> value && field.size() < 10) {
      field.push_back(value);
    }
    if (field.size() == 10 && field[6] == path) {
      total += std::atoll(field[9].c_str());
    }
  }
  return total;
}

int run(const fs::path& data, const std::string& caFile, const std::string& connectTo,
        const fs::path& log, int runs, double rate) {
  const Publisher publisher{kHost, platform::readFile(data / "release.pub"), "",
                            platform::readFile(data / "code.pub")};
  const platform::HttpSetup http{.extraCAFile = caFile, .connectTo = {connectTo}};
  const fs::path root = data / "root";
  bench::StepTimer timer;
  const Updater updater(
      root, publisher, http,
      bench::lapped(defaultInstallTools(publisher), timer, "fetch, size, hash, listing"));
  const auto quiet = [](const std::string&, double) {};
  fs::remove_all(root);
  updater.install(platform::readFile(data / "manifest-1.json"), quiet);

  const std::string path = "/releases/packages/bench-2.zip";
  const auto size = static_cast<std::int64_t>(
      fs::file_size(data / "www" / "releases" / "packages" / "bench-2.zip"));
  std::vector<double> whole;
  std::vector<double> delta;
  std::vector<double> fetched;
  std::vector<Steps> wholeSteps;
  std::vector<Steps> deltaSteps;
  // Build 2 installed, back to build 1 as it was: active again, build 2's folder gone.
  auto backToOne = [&] {
    updater.rollback();
    fs::remove_all(updater.layout().versionFolder(2));
  };
  for (int i = 0; i < runs; ++i) {
    bench::settle(root);
    timer.start();
    Clock::time_point start = Clock::now();
    updater.install(platform::readFile(data / "manifest-2-whole.json"), quiet);
    whole.push_back(seconds(Clock::now() - start));
    wholeSteps.push_back(timer.steps());
    backToOne();

    bench::settle(root);
    const std::int64_t before = bytesSent(log, path);
    timer.start();
    start = Clock::now();
    updater.install(platform::readFile(data / "manifest-2.json"), quiet);
    delta.push_back(seconds(Clock::now() - start));
    deltaSteps.push_back(timer.steps());
    fetched.push_back(static_cast<double>(bytesSent(log, path) - before) /
                      static_cast<double>(size));
    backToOne();
  }
  printSteps("whole download", wholeSteps);
  printSteps("by chunks", deltaSteps);
  std::printf("package of build 2: %.1f MB\n", static_cast<double>(size) / 1e6);
  std::printf("delta: fetched %.4f of the package (median of %d runs; goal <= 0.08)\n",
              median(fetched), runs);
  std::printf("whole download median %.3f s, update by chunks median %.3f s over %d runs\n",
              median(whole), median(delta), runs);
  if (rate <= 0) {
    std::printf("delta: ratio %.3f\n", median(delta) / median(whole));
    return 0;
  }
  const double oneLink = median(fetched) * static_cast<double>(size) / rate;
  std::printf(
      "by chunks %.3f of the whole download's time as measured; its fetched bytes take "
      "%.3f s at that rate, counted once more below\n",
      median(delta) / median(whole), oneLink);
  std::printf("delta: ratio %.3f\n", (median(delta) + oneLink) / median(whole));
  return 0;
}

// Damages build 2's installed files as a failing disk or a careless player might: every
// 150th file deleted, every 150th from the 50th cut to half, every 150th from the 100th with
// 64 KiB in its middle overwritten. Returns the bytes no longer as installed.
std::int64_t damage(const Updater& updater) {
  const fs::path app = updater.layout().appBundle(2);
  std::int64_t damaged = 0;
  for (int i = 0; i < kFiles; i += 50) {
    const fs::path asset = assetOf(app, i, assetName(i));
    if (i % 150 == 0) {
      fs::remove(asset);
      damaged += static_cast<std::int64_t>(kFileBytes);
    } else if (i % 150 == 50) {
      fs::resize_file(asset, kFileBytes / 2);
      damaged += static_cast<std::int64_t>(kFileBytes / 2);
    } else {
      std::string bytes = platform::readFile(asset);
      bytes.replace(kFileBytes / 2, 65536, randomBytes(65536));
      platform::writeFileAtomically(asset, bytes);
      damaged += 65536;
    }
  }
  return damaged;
}

int repairRuns(const fs::path& data, const std::string& caFile, const std::string& connectTo,
               const fs::path& log, int runs) {
  const Publisher publisher{kHost, platform::readFile(data / "release.pub"), "",
                            platform::readFile(data / "code.pub")};
  const platform::HttpSetup http{.extraCAFile = caFile, .connectTo = {connectTo}};
  const fs::path root = data / "repair-root";
  const Updater updater(root, publisher, http);
  const auto quiet = [](const std::string&, double) {};
  fs::remove_all(root);
  updater.install(platform::readFile(data / "manifest-2.json"), quiet);
  const std::string package = "/releases/packages/bench-2.zip";
  const std::string index = package + ".cidx";
  const auto unpacked = static_cast<double>(kFiles) * static_cast<double>(kFileBytes);
  std::vector<double> ratios;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const std::int64_t damaged = damage(updater);
    bench::settle(root);
    const std::int64_t before = bytesSent(log, package) + bytesSent(log, index);
    const Clock::time_point start = Clock::now();
    if (updater.repair(quiet).outcome != RepairOutcome::repaired) {
      throw std::runtime_error("the damaged build was not repaired");
    }
    times.push_back(seconds(Clock::now() - start));
    const std::int64_t sent = bytesSent(log, package) + bytesSent(log, index) - before;
    ratios.push_back(static_cast<double>(sent) / static_cast<double>(damaged));
    std::printf("run %d: %lld bytes damaged (%.2f %% of the build), %lld sent, %.3f s\n", i + 1,
                static_cast<long long>(damaged), 100.0 * static_cast<double>(damaged) / unpacked,
                static_cast<long long>(sent), times.back());
  }
  std::printf("repair median %.3f s over %d runs\n", median(times), runs);
  std::printf("bytes sent (ranges and chunk index) over damaged bytes, median (goal <= 1.5)\n");
  std::printf("repair: ratio %.3f\n", median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 3) {
      prepare(argv[2]);
      return 0;
    }
    if (mode == "repair" && argc >= 6 && argc <= 7) {
      return repairRuns(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::atoi(argv[6]) : 3);
    }
    if (mode == "run" && argc >= 6 && argc <= 8) {
      return run(argv[2], argv[3], argv[4], argv[5], argc >= 7 ? std::atoi(argv[6]) : 3,
                 argc == 8 ? std::atof(argv[7]) : 0);
    }
    std::fprintf(stderr,
                 "usage: bench_delta prepare DATA | run DATA CA CONNECT ACCESS-LOG [RUNS [RATE]] | "
                 "repair DATA CA CONNECT ACCESS-LOG [RUNS]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_delta: %s\n", error.what());
    return 1;
  }
}
