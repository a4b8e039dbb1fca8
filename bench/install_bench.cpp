// A whole install of a 1 GiB package in 2,000 files from nginx over loopback HTTPS, beside
// the fastest standard tools doing the same work one after the other; and the code-seal
// check of the unpacked bundle beside one `openssl dgst -sha256` over the same files.
// And `brisvale-update update` of the same package, the whole program as a player runs it,
// beside the same standard tools. bench/install.sh, bench/seal.sh and bench/update.sh start
// the server and call this.
//
// usage: bench_install prepare DATA [KEYS]
//        bench_install install DATA WORK CA-FILE CONNECT-TO [RUNS]
//        bench_install seal DATA WORK [RUNS]
//        bench_install update WORK CA-FILE CONNECT-TO PROGRAM [RUNS]
//
// prepare signs with fresh keys, or with KEYS/release.key and KEYS/code.key: a program
// built for a publisher's keys can only install what that publisher signed.
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "beside_baseline.hpp"
#include "package/code_seal.hpp"
#include "package/file_hash.hpp"
#include "platform/files.hpp"
#include "publish/pack.hpp"
#include "publish/seal.hpp"
#include "publish/signing.hpp"
#include "store/updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisvale;
using Clock = std::chrono::steady_clock;

constexpr char kHost[] = "cdn.brisvale.test";
constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 512 * 1024;  // 2,000 of them make 1000 MiB

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

KeyPair keyPairFrom(const fs::path& privateKey) {
  std::string pem = platform::readFile(privateKey);
  return KeyPair{pem, publicKeyOf(pem)};
}

// The package, its manifest and the keys, made once and kept in DATA; made again when
// other keys are asked for.
void prepare(const fs::path& data, const fs::path& keys) {
  if (fs::exists(data / "manifest.json") &&
      (keys.empty() || platform::readFile(data / "release.pub") ==
                           keyPairFrom(keys / "release.key").publicKeyPem)) {
    return;
  }
  fs::create_directories(data);
  KeyPair release = keys.empty() ? generateKeyPair() : keyPairFrom(keys / "release.key");
  KeyPair code = keys.empty() ? generateKeyPair() : keyPairFrom(keys / "code.key");
  platform::writeFileAtomically(data / "release.pub", release.publicKeyPem);
  platform::writeFileAtomically(data / "code.pub", code.publicKeyPem);

  const fs::path app = data / "source" / "NewGame.app";
  fs::remove_all(data / "source");
  fs::create_directories(app / "Contents" / "MacOS");
  std::string bytes(kFileBytes, '\0');
  std::int64_t unpacked = 0;
  for (int i = 0; i < kFiles; ++i) {
    fs::path folder = app / "Contents" / "Resources" / ("pack-" + std::to_string(i / 100));
    fs::create_directories(folder);
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    platform::writeFileAtomically(folder / ("asset-" + std::to_string(i) + ".bin"), bytes);
    unpacked += static_cast<std::int64_t>(bytes.size());
  }
  platform::writeFileAtomically(app / "Contents" / "MacOS" / "NewGame", "#!/bin/sh\n");
  fs::permissions(app / "Contents" / "MacOS" / "NewGame", fs::perms::owner_exec,
                  fs::perm_options::add);
  seal(app, code.privateKeyPem);

  const fs::path package = data / "www" / "releases" / "packages" / "bench.zip";
  fs::create_directories(package.parent_path());
  fs::remove(package);
  pack(app, package);
  Release manifest{
      .schema = 1,
      .platform = "macos-arm64",
      .build = 1,
      .version = "bench",
      .available = true,
      .expires_at = "2999-01-01T00:00:00.000Z",
      .notes = "bench",
      .url = std::string("https://") + kHost + "/releases/packages/bench.zip",
      .sha256 = fileHash(package),
      .bytes = static_cast<std::int64_t>(fs::file_size(package)),
      .unpacked_bytes = unpacked + 4096,
      .entry = "NewGame.app",
  };
  // Written last: its presence says the rest is complete.
  platform::writeFileAtomically(data / "manifest.json",
                                signedDocument(toJson(manifest).dump(), release.privateKeyPem));
}

Publisher publisherOf(const fs::path& data) {
  return Publisher{kHost, platform::readFile(data / "release.pub"), "",
                   platform::readFile(data / "code.pub")};
}

std::vector<std::string> filesUnder(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path().string());
    }
  }
  return files;
}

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

Steps oursOnce(const fs::path& data, const fs::path& root, const platform::HttpSetup& http) {
  fs::remove_all(root);
  Publisher publisher = publisherOf(data);
  InstallTools tools = defaultInstallTools(publisher);
  Clock::time_point mark = Clock::now();
  Steps steps;
  auto lap = [&](const char* name) {
    Clock::time_point now = Clock::now();
    steps.times.emplace_back(name, seconds(now - mark));
    mark = now;
  };
  auto extract = tools.extract;
  tools.extract = [&](const fs::path& archive, const fs::path& content) {
    lap("download, size, hash, listing");
    extract(archive, content);
    lap("unpack");
  };
  auto check = tools.checkCodeSignature;
  tools.checkCodeSignature = [&](const fs::path& app) {
    check(app);
    lap("seal check");
  };
  Updater updater(root, publisher, http, tools);
  updater.install(platform::readFile(data / "manifest.json"), [](const std::string&, double) {});
  lap("finish");
  return steps;
}

Steps baselineOnce(const fs::path& work, const std::string& url, const std::string& caFile,
                   const std::string& connectTo) {
  const fs::path zip = work / "baseline.zip";
  const fs::path out = work / "baseline";
  fs::remove_all(out);
  fs::remove(zip);
  fs::create_directories(out);
  Steps steps;
  auto timed = [&](const char* name, const std::function<void()>& step) {
    Clock::time_point start = Clock::now();
    step();
    steps.times.emplace_back(name, seconds(Clock::now() - start));
  };
  timed("curl -o", [&] {
    bench::runQuietly({"/usr/bin/curl", "-sSf", "--cacert", caFile, "--connect-to", connectTo, "-o",
                       zip.string(), url});
  });
  timed("openssl dgst", [&] {
    bench::runQuietly({"/usr/bin/openssl", "dgst", "-sha256", zip.string()});
  });
  timed("unzip -Z -1", [&] { bench::runQuietly({"/usr/bin/unzip", "-Z", "-1", zip.string()}); });
  timed("zipinfo -l", [&] { bench::runQuietly({"/usr/bin/zipinfo", "-l", zip.string()}); });
  timed("bsdtar -xf", [&] {
    bench::runQuietly({"/usr/bin/bsdtar", "-xf", zip.string(), "-C", out.string()});
  });
  timed("openssl dgst tree", [&] {
    std::vector<std::string> arguments{"/usr/bin/openssl", "dgst", "-sha256"};
    for (std::string& file : filesUnder(out)) {
      arguments.push_back(std::move(file));
    }
    bench::runQuietly(arguments);
  });
  return steps;
}

void print(const char* who, const std::vector<Steps>& runs) {
  std::printf("%s:\n", who);
  for (std::size_t i = 0; i < runs.front().times.size(); ++i) {
    std::vector<double> values;
    for (const Steps& run : runs) {
      values.push_back(run.times[i].second);
    }
    std::printf("  %-30s %7.3f s\n", runs.front().times[i].first.c_str(), median(values));
  }
}

int install(const fs::path& data, const fs::path& work, const std::string& caFile,
            const std::string& connectTo, int runs) {
  platform::HttpSetup http{.extraCAFile = caFile, .connectTo = {connectTo}};
  const std::string url = std::string("https://") + kHost + "/releases/packages/bench.zip";
  std::vector<Steps> ours;
  std::vector<Steps> baseline;
  std::vector<double> oursTotals;
  std::vector<double> baselineTotals;
  for (int run = 0; run < runs; ++run) {
    baseline.push_back(baselineOnce(work, url, caFile, connectTo));
    ours.push_back(oursOnce(data, work / "root", http));
    baselineTotals.push_back(baseline.back().total());
    oursTotals.push_back(ours.back().total());
  }
  print("standard tools", baseline);
  print("install", ours);
  std::printf("standard tools median %.3f s, install median %.3f s over %d runs\n",
              median(baselineTotals), median(oursTotals), runs);
  std::printf("install: ratio %.3f\n", median(oursTotals) / median(baselineTotals));
  return 0;
}

// The players' program, built for the server's publisher, on a fresh install root each run.
int update(const fs::path& work, const std::string& caFile, const std::string& connectTo,
           const std::string& program, int runs) {
  const std::string url = std::string("https://") + kHost + "/releases/packages/bench.zip";
  const fs::path home = work / "home";
  // The program takes its install root from the data home; nothing else of its settings
  // comes from outside.
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  std::vector<Steps> baseline;
  std::vector<double> baselineTotals;
  std::vector<double> ours;
  for (int run = 0; run < runs; ++run) {
    baseline.push_back(baselineOnce(work, url, caFile, connectTo));
    baselineTotals.push_back(baseline.back().total());
    fs::remove_all(home);
    Clock::time_point start = Clock::now();
    try {
      bench::runQuietly({program, "update"}, work / "update.out");
    } catch (const std::exception&) {
      std::fprintf(stderr, "%s", platform::readFile(work / "update.out").c_str());
      throw;
    }
    ours.push_back(seconds(Clock::now() - start));
  }
  print("standard tools", baseline);
  std::printf("brisvale-update update:\n  %-30s %7.3f s\n", "the whole program", median(ours));
  std::printf("standard tools median %.3f s, brisvale-update median %.3f s over %d runs\n",
              median(baselineTotals), median(ours), runs);
  std::printf("update: ratio %.3f\n", median(ours) / median(baselineTotals));
  return 0;
}

int sealCheck(const fs::path& data, const fs::path& work, int runs) {
  const fs::path out = work / "unpacked";
  fs::remove_all(out);
  fs::create_directories(out);
  bench::runQuietly({"/usr/bin/bsdtar", "-xf", (data / "www/releases/packages/bench.zip").string(),
                     "-C", out.string()});
  const fs::path app = out / "NewGame.app";
  const std::string key = platform::readFile(data / "code.pub");
  std::vector<std::string> arguments{"/usr/bin/openssl", "dgst", "-sha256"};
  for (std::string& file : filesUnder(app)) {
    arguments.push_back(std::move(file));
  }
  std::vector<double> ours;
  std::vector<double> baseline;
  for (int run = 0; run < runs; ++run) {
    Clock::time_point start = Clock::now();
    bench::runQuietly(arguments);
    baseline.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    verifySeal(app, key);
    ours.push_back(seconds(Clock::now() - start));
  }
  std::printf("openssl dgst over %zu files  median %.3f s\n", arguments.size() - 3,
              median(baseline));
  std::printf("seal check (%u cores)         median %.3f s\n",
              std::max(1u, std::thread::hardware_concurrency()), median(ours));
  std::printf("seal: ratio %.3f\n", median(ours) / median(baseline));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && (argc == 3 || argc == 4)) {
      prepare(argv[2], argc == 4 ? argv[3] : "");
      return 0;
    }
    if (mode == "install" && (argc == 6 || argc == 7)) {
      return install(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::atoi(argv[6]) : 3);
    }
    if (mode == "update" && (argc == 6 || argc == 7)) {
      return update(argv[2], argv[3], argv[4], argv[5], argc == 7 ? std::atoi(argv[6]) : 3);
    }
    if (mode == "seal" && (argc == 4 || argc == 5)) {
      return sealCheck(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 5);
    }
    std::fprintf(stderr,
                 "usage: bench_install prepare DATA [KEYS] | install DATA WORK CA CONNECT [RUNS] "
                 "| seal DATA WORK [RUNS] | update WORK CA CONNECT PROGRAM [RUNS]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_install: %s\n", error.what());
    return 1;
  }
}
