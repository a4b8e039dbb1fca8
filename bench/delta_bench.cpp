// Updates by chunks beside the whole download of the same update, in the same run. Build 1
// (about 400 MiB in a few hundred files: assets that do not compress, which the packer
// stores, and 4 % of the package in text that it deflates) is installed, then each
// scenario's build is installed from it, once from a manifest without its index (the whole
// package) and once from one with it, going back to build 1 after each:
//   patch         build 2: about 5 % of the bytes changed (files rewritten, the middle
//                 quarter of others replaced, a few renamed)
//   build number  build 3: only the build number in Info.plist (and so the seal) changed
//   deflated      build 4: a few lines changed inside one deflated member
//   scattered     build 5: small edits 160 KiB apart in every 4th asset, the case where the
//                 ranges' merging gap decides between more bytes and more requests (its
//                 floor counts the edited members whole, so its bytes' goal says little)
// bench/delta.sh starts the server (and the shared link in front of it) and calls this.
//
// usage: bench_delta prepare DATA
//        bench_delta run DATA CA-FILE CONNECT-TO ACCESS-LOG [RUNS [RATE [GAP]]]
//        bench_delta prepare-repair DATA
//        bench_delta repair DATA CA-FILE CONNECT-TO ACCESS-LOG [RUNS]
//
// `repair` runs on a build of its own (`prepare-repair`: 1 GiB in 1,024 files that do not
// compress, with its chunk index): it installs it, then in each run damages about 1 % of
// its bytes (files deleted, cut to half, a stretch overwritten) and repairs it
// (Updater::repair), printing the bytes nginx sent (the ranges and the chunk index) over the
// damaged bytes and ending with "repair: ratio R", R that quotient's median (goal <= 1.5).
// bench/repair.sh calls it.
//
// For each scenario it prints the bytes fetched over the package's size, the floor (the
// packed size of the members that changed, DATA/floor-N, written by bench/zip_floor.py)
// over the package's size, and the update's time over the whole download's, with the
// goals. It ends with "delta: ratio R", R the patch's median time over the whole
// download's. RATE (bytes a second) says that the server sends each connection no faster
// than that (bench/delta.sh throttled): R then counts the time the fetched bytes take at
// RATE once more on top of the update's, a bound from above for one shared link. GAP sets
// the merging gap of the ranges (HttpSetup::rangeMergeGap), for measuring that choice.
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
// Assets that do not compress, and text that does: 4 % of the package is deflated.
constexpr int kFiles = 380;
constexpr std::size_t kFileBytes = std::size_t{1} << 20;
constexpr int kTexts = 48;
constexpr std::size_t kTextBytes = std::size_t{1} << 20;
// The repair's build, of its own: 1 GiB of assets alone, build 1 of its data.
constexpr int kRepairFiles = 1024;
constexpr std::int64_t kRepairBuild = 1;

std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return bytes;
}

// Text that deflates to about a third: lines of words from a small vocabulary, in an order
// drawn from `seed`.
std::string textOf(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"harbour", "tide",  "lantern", "quay",   "mist",
                                       "signal",  "north", "rope",    "salt",   "beacon",
                                       "wharf",   "gull",  "anchor",  "ledger", "current"};
  std::string text;
  text.reserve(size + 64);
  std::uint32_t state = seed * 2654435761U + 1;
  while (text.size() < size) {
    state = state * 1664525U + 1013904223U;
    text += kWords[(state >> 8) % 15];
    text += (state >> 20) % 7 == 0 ? '\n' : ' ';
    text += std::to_string((state >> 12) % 1000);
    text += ' ';
  }
  text.resize(size);
  return text;
}

fs::path assetOf(const fs::path& app, int i, const std::string& name) {
  return app / "Contents" / "Resources" / ("pack-" + std::to_string(i / 50)) / name;
}

std::string assetName(int i) {
  return "asset-" + std::to_string(i) + ".bin";
}

fs::path textOf(const fs::path& app, int i) {
  return app / "Contents" / "Resources" / "text" / ("strings-" + std::to_string(i) + ".txt");
}

void writeInfo(const fs::path& app, std::int64_t build) {
  platform::writeFileAtomically(app / "Contents" / "Info.plist",
                                "<plist><dict><key>CFBundleVersion</key><string>" +
                                    std::to_string(build) + "</string></dict></plist>\n");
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

// Build `build` as a copy of build 1's source with `change` applied, published.
void derived(const fs::path& data, std::int64_t build, const KeyPair& release, const KeyPair& code,
             const std::function<void(const fs::path&)>& change) {
  const fs::path source = data / ("source-" + std::to_string(build));
  const fs::path app = source / "NewGame.app";
  fs::remove_all(source);
  fs::create_directories(source);
  fs::copy(data / "source-1" / "NewGame.app", app, fs::copy_options::recursive);
  fs::remove(app / "Contents" / "_CodeSignature" / "CodeResources");
  writeInfo(app, build);
  change(app);
  publishBuild(data, app, build, true, release, code);
}

struct Keys {
  KeyPair release;
  KeyPair code;
};

// The publisher's keys of a benchmark's data, their public halves kept beside it.
Keys makeKeys(const fs::path& data) {
  fs::create_directories(data);
  Keys keys{generateKeyPair(), generateKeyPair()};
  platform::writeFileAtomically(data / "release.pub", keys.release.publicKeyPem);
  platform::writeFileAtomically(data / "code.pub", keys.code.publicKeyPem);
  return keys;
}

// Build 1's bundle in DATA/source-1: `files` assets of kFileBytes that do not compress, the
// Info.plist and the program.
fs::path makeAssets(const fs::path& data, int files) {
  const fs::path one = data / "source-1" / "NewGame.app";
  fs::remove_all(data / "source-1");
  fs::create_directories(one / "Contents" / "MacOS");
  for (int i = 0; i < files; ++i) {
    fs::create_directories(assetOf(one, i, "").parent_path());
    platform::writeFileAtomically(assetOf(one, i, assetName(i)), randomBytes(kFileBytes));
  }
  writeInfo(one, 1);
  platform::writeFileAtomically(one / "Contents" / "MacOS" / "NewGame", "#!/bin/sh\n");
  fs::permissions(one / "Contents" / "MacOS" / "NewGame", fs::perms::owner_exec,
                  fs::perm_options::add);
  return one;
}

// The repair's own build: 1 GiB in kRepairFiles assets that do not compress, published as
// build 1 with its chunk index. Only the package is kept; the source is removed once packed.
void prepareRepair(const fs::path& data) {
  if (fs::exists(data / "prepared")) {
    return;
  }
  const Keys keys = makeKeys(data);
  const fs::path one = makeAssets(data, kRepairFiles);
  publishBuild(data, one, kRepairBuild, true, keys.release, keys.code);
  fs::remove_all(data / "source-1");
  platform::writeFileAtomically(data / "prepared", "");
}

void prepare(const fs::path& data) {
  if (fs::exists(data / "prepared")) {
    return;
  }
  const Keys keys = makeKeys(data);
  const KeyPair& release = keys.release;
  const KeyPair& code = keys.code;
  const fs::path one = makeAssets(data, kFiles);
  fs::create_directories(textOf(one, 0).parent_path());
  for (int i = 0; i < kTexts; ++i) {
    platform::writeFileAtomically(textOf(one, i),
                                  textOf(kTextBytes, static_cast<std::uint32_t>(i)));
  }
  publishBuild(data, one, 1, false, release, code);

  // The patch, spread over the build: every 25th file rewritten, every 50th one from the
  // 10th on has its middle quarter replaced, every 100th from the 20th renamed, and one text
  // rewritten.
  derived(data, 2, release, code, [](const fs::path& app) {
    for (int i = 0; i < kFiles; ++i) {
      const fs::path asset = assetOf(app, i, assetName(i));
      if (i % 25 == 0) {
        platform::writeFileAtomically(asset, randomBytes(kFileBytes));
      } else if (i % 50 == 10) {
        std::string bytes = platform::readFile(asset);
        bytes.replace(kFileBytes * 3 / 8, kFileBytes / 4, randomBytes(kFileBytes / 4));
        platform::writeFileAtomically(asset, bytes);
      } else if (i % 100 == 20) {
        fs::rename(asset, assetOf(app, i, "moved-" + std::to_string(i) + ".bin"));
      }
    }
    platform::writeFileAtomically(textOf(app, 3), textOf(kTextBytes, 1003));
  });
  // Nothing but the build number.
  derived(data, 3, release, code, [](const fs::path&) {});
  // A few lines in the middle of one deflated member.
  derived(data, 4, release, code, [](const fs::path& app) {
    std::string text = platform::readFile(textOf(app, 7));
    text.replace(kTextBytes / 2, 4096, textOf(4096, 9999));
    platform::writeFileAtomically(textOf(app, 7), text);
  });
  derived(data, 5, release, code, [](const fs::path& app) {
    for (int i = 1; i < kFiles; i += 4) {
      const fs::path asset = assetOf(app, i, assetName(i));
      std::string bytes = platform::readFile(asset);
      for (std::size_t at = 64 << 10; at + 1024 <= bytes.size(); at += 160 << 10) {
        bytes.replace(at, 1024, randomBytes(1024));
      }
      platform::writeFileAtomically(asset, bytes);
    }
  });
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

struct Scenario {
  const char* name;
  std::int64_t build;
};

constexpr Scenario kScenarios[] = {
    {"patch", 2}, {"build number", 3}, {"deflated", 4}, {"scattered", 5}};

int run(const fs::path& data, const std::string& caFile, const std::string& connectTo,
        const fs::path& log, int runs, double rate, std::int64_t gap) {
  const Publisher publisher{kHost, platform::readFile(data / "release.pub"), "",
                            platform::readFile(data / "code.pub")};
  platform::HttpSetup http{.extraCAFile = caFile, .connectTo = {connectTo}};
  if (gap > 0) {
    http.rangeMergeGap = gap;
    std::printf("delta: ranges merged across gaps of up to %lld bytes\n",
                static_cast<long long>(gap));
  }
  const fs::path root = data / "root";
  bench::StepTimer timer;
  const Updater updater(
      root, publisher, http,
      bench::lapped(defaultInstallTools(publisher), timer, "fetch, size, hash, listing"));
  const auto quiet = [](const std::string&, double) {};
  fs::remove_all(root);
  updater.install(platform::readFile(data / "manifest-1.json"), quiet);

  double patchRatio = 0;
  double patchOneLink = 0;
  for (const Scenario& scenario : kScenarios) {
    const std::string name = "bench-" + std::to_string(scenario.build) + ".zip";
    const std::string path = "/releases/packages/" + name;
    const auto size =
        static_cast<std::int64_t>(fs::file_size(data / "www" / "releases" / "packages" / name));
    const double floor =
        std::atof(platform::readFile(data / ("floor-" + name)).c_str()) / static_cast<double>(size);
    const std::string stem = "manifest-" + std::to_string(scenario.build);
    std::vector<double> whole;
    std::vector<double> delta;
    std::vector<double> fetched;
    std::vector<Steps> wholeSteps;
    std::vector<Steps> deltaSteps;
    // The build installed, back to build 1 as it was: active again, the other folder gone.
    auto backToOne = [&] {
      updater.rollback();
      fs::remove_all(updater.layout().versionFolder(scenario.build));
    };
    for (int i = 0; i < runs; ++i) {
      bench::settle(root);
      timer.start();
      Clock::time_point start = Clock::now();
      updater.install(platform::readFile(data / (stem + "-whole.json")), quiet);
      whole.push_back(seconds(Clock::now() - start));
      wholeSteps.push_back(timer.steps());
      backToOne();

      bench::settle(root);
      const std::int64_t before = bytesSent(log, path) + bytesSent(log, path + ".cidx");
      timer.start();
      start = Clock::now();
      updater.install(platform::readFile(data / (stem + ".json")), quiet);
      delta.push_back(seconds(Clock::now() - start));
      deltaSteps.push_back(timer.steps());
      fetched.push_back(
          static_cast<double>(bytesSent(log, path) + bytesSent(log, path + ".cidx") - before) /
          static_cast<double>(size));
      backToOne();
    }
    std::printf("\n%s (build %lld, package %.1f MB):\n", scenario.name,
                static_cast<long long>(scenario.build), static_cast<double>(size) / 1e6);
    printSteps("whole download", wholeSteps);
    printSteps("by chunks", deltaSteps);
    const double bytesGoal = 1.5 * floor + 0.002;
    const double time = median(delta) / median(whole);
    std::printf(
        "delta %s: fetched %.4f of the package, floor %.4f (goal <= 1.5 x floor + 0.002 = "
        "%.4f: %s); time %.3f of the whole update's (%.3f s of %.3f s, median of %d runs)",
        scenario.name, median(fetched), floor, bytesGoal,
        median(fetched) <= bytesGoal ? "met" : "missed", time, median(delta), median(whole), runs);
    if (scenario.build == 2) {
      std::printf(" (goal <= 0.3: %s)", time <= 0.3 ? "met" : "missed");
      patchRatio = time;
      patchOneLink = rate > 0 ? median(fetched) * static_cast<double>(size) / rate : 0;
      if (rate > 0) {
        patchRatio = (median(delta) + patchOneLink) / median(whole);
      }
    }
    std::printf("\n");
  }
  if (rate > 0) {
    std::printf(
        "the patch's fetched bytes take %.3f s at the per-connection rate, counted once more "
        "in the ratio\n",
        patchOneLink);
  }
  std::printf("delta: ratio %.3f\n", patchRatio);
  return 0;
}

// Damages the repair's installed files as a failing disk or a careless player might: every
// 150th file deleted, every 150th from the 50th cut to half, every 150th from the 100th with
// 64 KiB in its middle overwritten, about 1 % of the bytes. Returns the bytes no longer as
// installed.
std::int64_t damage(const Updater& updater) {
  const fs::path app = updater.layout().appBundle(kRepairBuild);
  std::int64_t damaged = 0;
  for (int i = 0; i < kRepairFiles; i += 50) {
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
  const std::string stem = std::to_string(kRepairBuild);
  updater.install(platform::readFile(data / ("manifest-" + stem + ".json")), quiet);
  const std::string package = "/releases/packages/bench-" + stem + ".zip";
  const std::string index = package + ".cidx";
  const auto unpacked = static_cast<double>(kRepairFiles) * static_cast<double>(kFileBytes);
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
  // The installed build is made again by the next run: 1 GiB is not kept for it.
  fs::remove_all(root);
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
    if (mode == "prepare-repair" && argc == 3) {
      prepareRepair(argv[2]);
      return 0;
    }
    if (mode == "repair" && argc >= 6 && argc <= 7) {
      return repairRuns(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::atoi(argv[6]) : 3);
    }
    if (mode == "run" && argc >= 6 && argc <= 9) {
      return run(argv[2], argv[3], argv[4], argv[5], argc >= 7 ? std::atoi(argv[6]) : 3,
                 argc >= 8 ? std::atof(argv[7]) : 0, argc == 9 ? std::atoll(argv[8]) : 0);
    }
    std::fprintf(stderr,
                 "usage: bench_delta prepare DATA | prepare-repair DATA | run DATA CA CONNECT "
                 "ACCESS-LOG [RUNS [RATE "
                 "[GAP]]] | repair DATA CA CONNECT ACCESS-LOG [RUNS]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_delta: %s\n", error.what());
    return 1;
  }
}
