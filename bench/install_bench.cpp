// A whole install from nginx over loopback HTTPS, beside the fastest standard tools doing
// the same work one after the other, for packages of three shapes: 1 GiB in 2,000 files
// ("install"), 100,000 small files ("many") and large packages of 1 and 16 GiB ("large",
// where the install's peak memory is measured too). The code-seal check of the unpacked
// bundle beside one `openssl dgst -sha256` over the same files. And `brisvale-update
// update` of the first package, the whole program as a player runs it, beside the same
// standard tools. The scripts bench/install.sh, install-many.sh, install-large.sh, seal.sh
// and update.sh start the server and call this. And the flush of a freshly unpacked build to
// disk, file by file as the install does it, beside `sync -f` (syncfs) of its file system
// (bench/flush.sh).
//
// usage: bench_install prepare SHAPE DATA [KEYS]
//        bench_install install SHAPE DATA WORK CA-FILE CONNECT-TO [RUNS]
//        bench_install large DATA WORK CA-FILE CONNECT-TO GIB... [RUNS=N]
//        bench_install seal DATA WORK [RUNS]
//        bench_install update WORK CA-FILE CONNECT-TO PROGRAM [RUNS]
//        bench_install flush DATA WORK [RUNS]
//
// prepare signs with fresh keys, or with KEYS/release.key and KEYS/code.key: a program
// built for a publisher's keys can only install what that publisher signed.
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/extract.hpp"
#include "archive/zip_check.hpp"
#include "beside_baseline.hpp"
#include "hash/file_hash.hpp"
#include "install_steps.hpp"
#include "platform/files.hpp"
#include "platform/write_back.hpp"
#include "publish/pack.hpp"
#include "publish/seal.hpp"
#include "publish/signing.hpp"
#include "seal/code_seal.hpp"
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
constexpr char kPackagePath[] = "releases/packages/bench.zip";

// What a benchmark package holds: `files` files below NewGame.app/Contents/Resources.
struct Shape {
  int files = 0;
  std::function<std::size_t(int)> size;    // bytes of file i
  std::function<std::string(int)> folder;  // its folder below Resources
  // Every file a hard link to one random file (all have the size of the first), so that the
  // source takes no room. Packed stored by the benchmark itself: deflate's attempt on 16 GiB
  // would take longer than the benchmark.
  bool repeated = false;
};

Shape shapeNamed(const std::string& name) {
  if (name == "install") {
    // 2,000 files of 512 KiB make 1000 MiB.
    return Shape{2000, [](int) { return std::size_t{512} << 10; },
                 [](int i) { return "pack-" + std::to_string(i / 100); }};
  }
  if (name == "many") {
    // 100,000 files of 1 to 64 KiB, more small ones than large as in games (about 2 GiB in
    // all), in 20 areas each holding 2,500 files of its own and ten folders of 250.
    auto size = [](int i) {
      std::mt19937 random(static_cast<unsigned>(i));
      double u = std::uniform_real_distribution<double>(0, 1)(random);
      return static_cast<std::size_t>(1024 + 63 * 1024 * u * u);
    };
    auto folder = [](int i) {
      std::string area = "area-" + std::to_string(i / 5000);
      return i % 2 == 0 ? area : area + "/part-" + std::to_string(i % 10);
    };
    return Shape{100000, size, folder};
  }
  if (name.starts_with("large-")) {
    // GiB of 4 MiB files, 256 of them a folder.
    int gib = std::stoi(name.substr(6));
    return Shape{gib * 256, [](int) { return std::size_t{4} << 20; },
                 [](int i) { return "data-" + std::to_string(i / 256); }, true};
  }
  throw std::runtime_error("no package shape named " + name);
}

KeyPair keyPairFrom(const fs::path& privateKey) {
  std::string pem = platform::readFile(privateKey);
  return KeyPair{pem, publicKeyOf(pem)};
}

fs::path packageIn(const fs::path& data) {
  return data / "www" / kPackagePath;
}

// Writes the bundle's folders and files stored, in the byte order of their names, as the
// publisher's pack would but without trying to compress.
void packStored(const fs::path& app, const fs::path& archive) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    names.push_back(fs::relative(entry.path(), app.parent_path()).string() +
                    (entry.is_directory() ? "/" : ""));
  }
  names.push_back("NewGame.app/");
  std::sort(names.begin(), names.end());
  zip_t* zip = openZip(archive, ZIP_CREATE | ZIP_EXCL);
  for (const std::string& name : names) {
    const fs::path source = app.parent_path() / name;
    zip_int64_t index = 0;
    if (name.back() == '/') {
      index = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      index = zip_file_add(zip, name.c_str(), zip_source_file(zip, source.c_str(), 0, -1),
                           ZIP_FL_ENC_UTF_8);
    }
    auto at = static_cast<zip_uint64_t>(index);
    auto mode = static_cast<zip_uint32_t>(fs::status(source).permissions()) |
                (name.back() == '/' ? 0040000u : 0100000u);
    if (index < 0 || zip_set_file_compression(zip, at, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, mode << 16) != 0) {
      throw std::runtime_error("cannot add " + name + ": " + zip_strerror(zip));
    }
  }
  if (zip_close(zip) != 0) {
    throw std::runtime_error("cannot write " + archive.string() + ": " + zip_strerror(zip));
  }
}

// The package, its manifest and the keys, made once and kept in DATA; made again when
// other keys are asked for.
void prepare(const Shape& shape, const fs::path& data, const fs::path& keys) {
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
  std::string bytes;
  std::int64_t unpacked = 0;
  const fs::path original = data / "source" / "repeated.bin";
  for (int i = 0; i < shape.files; ++i) {
    fs::path folder = app / "Contents" / "Resources" / shape.folder(i);
    fs::create_directories(folder);
    const fs::path file = folder / ("asset-" + std::to_string(i) + ".bin");
    bytes.resize(shape.size(i));
    unpacked += static_cast<std::int64_t>(bytes.size());
    if (shape.repeated && i > 0) {
      fs::create_hard_link(original, file);
      continue;
    }
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    platform::writeFileAtomically(shape.repeated ? original : file, bytes);
    if (shape.repeated) {
      fs::create_hard_link(original, file);
    }
  }
  platform::writeFileAtomically(app / "Contents" / "MacOS" / "NewGame", "#!/bin/sh\n");
  fs::permissions(app / "Contents" / "MacOS" / "NewGame", fs::perms::owner_exec,
                  fs::perm_options::add);
  seal(app, code.privateKeyPem);

  const fs::path package = packageIn(data);
  fs::create_directories(package.parent_path());
  fs::remove(package);
  if (shape.repeated) {
    packStored(app, package);
  } else {
    pack(app, package);
  }
  fs::remove_all(data / "source");
  Release manifest{
      .schema = 1,
      .platform = "macos-arm64",
      .build = 1,
      .version = "bench",
      .available = true,
      .expires_at = "2999-01-01T00:00:00.000Z",
      .notes = "bench",
      .url = std::string("https://") + kHost + "/" + kPackagePath,
      .sha256 = fileHash(package),
      .bytes = static_cast<std::int64_t>(fs::file_size(package)),
      .unpacked_bytes = unpacked + 4096 + static_cast<std::int64_t>(shape.files) * 64,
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

// Runs `command` followed by `arguments` in as few processes one after the other as the
// system's limit on the length of a command line allows, as xargs would.
void runInBatches(const std::vector<std::string>& command, std::vector<std::string> arguments) {
  constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  auto next = arguments.begin();
  while (next != arguments.end()) {
    std::vector<std::string> batch = command;
    std::size_t bytes = 0;
    while (next != arguments.end() && (bytes == 0 || bytes + next->size() + 1 <= kBatchBytes)) {
      bytes += next->size() + 1;
      batch.push_back(std::move(*next++));
    }
    bench::runQuietly(batch);
  }
}

Steps oursOnce(const fs::path& data, const fs::path& root, const platform::HttpSetup& http) {
  fs::remove_all(root);
  Publisher publisher = publisherOf(data);
  bench::StepTimer timer;
  Updater updater(root, publisher, http,
                  bench::lapped(defaultInstallTools(publisher), timer, "size, hash, listing"));
  updater.install(platform::readFile(data / "manifest.json"), [&](const std::string& text, double) {
    // Reported as soon as the download has ended, before any check.
    if (text == "校验并安装") {
      timer.lap("download");
    }
  });
  timer.lap("finish");
  return timer.steps();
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
    runInBatches({"/usr/bin/openssl", "dgst", "-sha256"}, filesUnder(out));
  });
  fs::remove_all(out);
  fs::remove(zip);
  return steps;
}

int install(const std::string& shape, const fs::path& data, const fs::path& work,
            const std::string& caFile, const std::string& connectTo, int runs) {
  platform::HttpSetup http{.extraCAFile = caFile, .connectTo = {connectTo}};
  const std::string url = std::string("https://") + kHost + "/" + kPackagePath;
  std::vector<Steps> ours;
  std::vector<Steps> baseline;
  std::vector<double> oursTotals;
  std::vector<double> baselineTotals;
  for (int run = 0; run < runs; ++run) {
    bench::settle(work);
    baseline.push_back(baselineOnce(work, url, caFile, connectTo));
    bench::settle(work);
    ours.push_back(oursOnce(data, work / "root", http));
    fs::remove_all(work / "root");
    baselineTotals.push_back(baseline.back().total());
    oursTotals.push_back(ours.back().total());
  }
  printSteps("standard tools", baseline);
  printSteps("install", ours);
  std::printf("standard tools median %.3f s, install median %.3f s over %d runs\n",
              median(baselineTotals), median(oursTotals), runs);
  const int files = shapeNamed(shape).files;
  std::printf("files per second: standard tools %.0f, install %.0f\n",
              files / median(baselineTotals), files / median(oursTotals));
  std::printf("%s: ratio %.3f\n", shape == "install" ? "install" : ("install-" + shape).c_str(),
              median(oursTotals) / median(baselineTotals));
  return 0;
}

// The players' program, built for the server's publisher, on a fresh install root each run.
int update(const fs::path& work, const std::string& caFile, const std::string& connectTo,
           const std::string& program, int runs) {
  const std::string url = std::string("https://") + kHost + "/" + kPackagePath;
  const fs::path home = work / "home";
  // The program takes its install root from the data home; nothing else of its settings
  // comes from outside.
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);  // its support log
  std::vector<Steps> baseline;
  std::vector<double> baselineTotals;
  std::vector<double> ours;
  for (int run = 0; run < runs; ++run) {
    bench::settle(work);
    baseline.push_back(baselineOnce(work, url, caFile, connectTo));
    baselineTotals.push_back(baseline.back().total());
    fs::remove_all(home);
    bench::settle(work);
    Clock::time_point start = Clock::now();
    try {
      bench::runQuietly({program, "update"}, work / "update.out");
    } catch (const std::exception&) {
      std::fprintf(stderr, "%s", platform::readFile(work / "update.out").c_str());
      throw;
    }
    ours.push_back(seconds(Clock::now() - start));
  }
  fs::remove_all(home);
  printSteps("standard tools", baseline);
  std::printf("brisvale-update update:\n  %-30s %7.3f s\n", "the whole program", median(ours));
  std::printf("standard tools median %.3f s, brisvale-update median %.3f s over %d runs\n",
              median(baselineTotals), median(ours), runs);
  std::printf("update: ratio %.3f\n", median(ours) / median(baselineTotals));
  return 0;
}

// What a fresh process measured of one install: its steps and the most memory it held.
struct Measured {
  Steps steps;
  long selfKiB = 0;   // the install's own process
  long toolsKiB = 0;  // the largest tool it started
};

// Runs one install in a child process, so that its peak resident memory is the install's
// alone and not whatever this process held before.
Measured oursInFreshProcess(const fs::path& data, const fs::path& root,
                            const platform::HttpSetup& http) {
  int ends[2];
  if (::pipe(ends) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe");
  }
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::system_category(), "fork");
  }
  if (pid == 0) {
    ::close(ends[0]);
    std::string report;
    int status = 0;
    try {
      Steps steps = oursOnce(data, root, http);
      rusage self{};
      rusage children{};
      ::getrusage(RUSAGE_SELF, &self);
      ::getrusage(RUSAGE_CHILDREN, &children);
      report = std::to_string(self.ru_maxrss) + " " + std::to_string(children.ru_maxrss) + "\n";
      for (const auto& [name, time] : steps.times) {
        report += std::to_string(time) + " " + name + "\n";
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "bench_install: %s\n", error.what());
      status = 1;
    }
    ssize_t written = ::write(ends[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? status : 1);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the install failed");
  }
  Measured measured;
  std::size_t end = report.find('\n');
  std::sscanf(report.substr(0, end).c_str(), "%ld %ld", &measured.selfKiB, &measured.toolsKiB);
  while (end + 1 < report.size()) {
    std::size_t start = end + 1;
    end = report.find('\n', start);
    std::string line = report.substr(start, end - start);
    std::size_t space = line.find(' ');
    measured.steps.times.emplace_back(line.substr(space + 1), std::stod(line.substr(0, space)));
  }
  return measured;
}

std::uintmax_t freeBytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    throw std::system_error(errno, std::system_category(), folder.string());
  }
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

// Large packages: for each size, the standard tools and one install in a fresh process,
// each step's time and the install's peak memory. The packages are made on first use and
// kept; a size for which the disk lacks room (the package, the download and the unpacked
// tree, with a margin left for others) is skipped with a message.
int large(const fs::path& dataRoot, const fs::path& work, const std::string& caFile,
          const std::string& connectTo, const std::vector<int>& sizes, int runs) {
  platform::HttpSetup http{.extraCAFile = caFile, .connectTo = {connectTo}};
  const std::string url = std::string("https://") + kHost + "/" + kPackagePath;
  constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;
  constexpr std::uintmax_t kLeftForOthers = 8 * kGiB;
  std::map<int, Measured> peaks;
  std::map<int, double> ratios;
  for (int gib : sizes) {
    const std::string name = "large-" + std::to_string(gib);
    const fs::path data = dataRoot / name;
    const std::uintmax_t package = static_cast<std::uintmax_t>(gib) * kGiB;
    const std::uintmax_t need =
        (fs::exists(data / "manifest.json") ? 0 : package) + 2 * package + kLeftForOthers;
    if (freeBytes(work) < need) {
      std::printf("%d GiB: skipped, %ju GiB free where %ju GiB are needed\n", gib,
                  freeBytes(work) / kGiB, need / kGiB);
      continue;
    }
    std::printf("%d GiB: preparing the package (once; kept in %s)\n", gib, data.c_str());
    std::fflush(stdout);
    prepare(shapeNamed(name), data, "");
    fs::remove(work / "www" / kPackagePath);
    fs::create_directories((work / "www" / kPackagePath).parent_path());
    fs::create_hard_link(packageIn(data), work / "www" / kPackagePath);

    std::vector<Steps> baseline;
    std::vector<Steps> ours;
    std::vector<double> baselineTotals;
    std::vector<double> oursTotals;
    Measured most;
    for (int run = 0; run < runs; ++run) {
      bench::settle(work);
      baseline.push_back(baselineOnce(work, url, caFile, connectTo));
      bench::settle(work);
      Measured measured = oursInFreshProcess(data, work / "root", http);
      fs::remove_all(work / "root");
      ours.push_back(measured.steps);
      most.selfKiB = std::max(most.selfKiB, measured.selfKiB);
      most.toolsKiB = std::max(most.toolsKiB, measured.toolsKiB);
      baselineTotals.push_back(baseline.back().total());
      oursTotals.push_back(ours.back().total());
    }
    std::printf("%d GiB in %d files:\n", gib, shapeNamed(name).files);
    printSteps("standard tools", baseline);
    printSteps("install", ours);
    std::printf("standard tools median %.3f s, install median %.3f s over %d runs\n",
                median(baselineTotals), median(oursTotals), runs);
    std::printf("install peak resident memory %.1f MiB (the largest tool it ran %.1f MiB)\n",
                static_cast<double>(most.selfKiB) / 1024,
                static_cast<double>(most.toolsKiB) / 1024);
    std::fflush(stdout);
    peaks[gib] = most;
    ratios[gib] = median(oursTotals) / median(baselineTotals);
  }
  if (peaks.empty()) {
    std::fprintf(stderr, "install-large: every size skipped for want of disk space\n");
    return 1;
  }
  std::printf("peak resident memory:");
  for (const auto& [gib, measured] : peaks) {
    std::printf(" %d GiB %.1f MiB;", gib, static_cast<double>(measured.selfKiB) / 1024);
  }
  std::printf("\n");
  if (peaks.size() > 1) {
    std::printf(
        "install-large/memory: ratio %.3f (the largest package's peak over the "
        "smallest's)\n",
        static_cast<double>(peaks.rbegin()->second.selfKiB) /
            static_cast<double>(peaks.begin()->second.selfKiB));
  }
  std::printf("install-large: ratio %.3f (at %d GiB)\n", ratios.rbegin()->second,
              ratios.rbegin()->first);
  return 0;
}

int sealCheck(const fs::path& data, const fs::path& work, int runs) {
  const fs::path out = work / "unpacked";
  fs::remove_all(out);
  fs::create_directories(out);
  bench::runQuietly({"/usr/bin/bsdtar", "-xf", packageIn(data).string(), "-C", out.string()});
  const fs::path app = out / "NewGame.app";
  const std::string key = platform::readFile(data / "code.pub");
  const std::vector<std::string> files = filesUnder(app);
  std::vector<double> ours;
  std::vector<double> baseline;
  for (int run = 0; run < runs; ++run) {
    Clock::time_point start = Clock::now();
    runInBatches({"/usr/bin/openssl", "dgst", "-sha256"}, files);
    baseline.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    verifySeal(app, key);
    ours.push_back(seconds(Clock::now() - start));
  }
  std::printf("openssl dgst over %zu files  median %.3f s\n", files.size(), median(baseline));
  std::printf("seal check (%u cores)         median %.3f s\n",
              std::max(1u, std::thread::hardware_concurrency()), median(ours));
  std::printf("seal: ratio %.3f\n", median(ours) / median(baseline));
  return 0;
}

// One unpacked build, flushed by `flush`: the package copied into WORK first (so its pages
// wait for the disk as a downloaded one's do), unpacked as the install unpacks it, with or
// without the early write-back, the package removed. Returns the flush's time.
double flushOnce(const fs::path& data, const fs::path& work, bool headStart,
                 const std::function<void(const fs::path&)>& flush) {
  const fs::path package = work / "client.zip";
  const fs::path content = work / "content";
  fs::remove_all(content);
  fs::remove(package);
  bench::settle(work);
  fs::copy_file(data / "www/releases/packages/bench.zip", package);
  fs::create_directories(content);
  {
    std::optional<platform::EarlyWriteBack> writeBack;
    if (headStart) {
      writeBack.emplace(content);
    }
    extractZip(package, content, validateZip(package));
  }
  fs::remove(package);
  Clock::time_point start = Clock::now();
  flush(content);
  return seconds(Clock::now() - start);
}

int flushCompared(const fs::path& data, const fs::path& work, int runs) {
  auto perFile = [](const fs::path& folder) { platform::flushTree(folder); };
  auto syncfs = [](const fs::path& folder) {
    bench::runQuietly({"/usr/bin/sync", "-f", folder.string()});
  };
  std::map<std::string, std::vector<double>> times;
  for (int run = 0; run < runs; ++run) {
    for (bool headStart : {false, true}) {
      const std::string when = headStart ? ", early write-back" : "";
      times["per file" + when].push_back(flushOnce(data, work, headStart, perFile));
      times["syncfs" + when].push_back(flushOnce(data, work, headStart, syncfs));
    }
  }
  for (const auto& [name, values] : times) {
    std::printf("  %-30s %7.3f s\n", name.c_str(), median(values));
  }
  std::printf("flush: ratio %.3f\n", median(times["per file, early write-back"]) /
                                         median(times["syncfs, early write-back"]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode = args.empty() ? "" : args[0];
    auto runsAt = [&](std::size_t index, int otherwise) {
      return args.size() > index ? std::atoi(args[index].c_str()) : otherwise;
    };
    if (mode == "prepare" && (args.size() == 3 || args.size() == 4)) {
      prepare(shapeNamed(args[1]), args[2], args.size() == 4 ? args[3] : "");
      return 0;
    }
    if (mode == "install" && (args.size() == 6 || args.size() == 7)) {
      return install(args[1], args[2], args[3], args[4], args[5], runsAt(6, 3));
    }
    if (mode == "large" && args.size() >= 6) {
      std::vector<int> sizes;
      int runs = 1;
      for (std::size_t i = 5; i < args.size(); ++i) {
        if (args[i].starts_with("RUNS=")) {
          runs = std::atoi(args[i].c_str() + 5);
        } else {
          sizes.push_back(std::atoi(args[i].c_str()));
        }
      }
      return large(args[1], args[2], args[3], args[4], sizes, runs);
    }
    if (mode == "update" && (args.size() == 5 || args.size() == 6)) {
      return update(args[1], args[2], args[3], args[4], runsAt(5, 3));
    }
    if (mode == "seal" && (args.size() == 3 || args.size() == 4)) {
      return sealCheck(args[1], args[2], runsAt(3, 5));
    }
    if (mode == "flush" && (argc == 4 || argc == 5)) {
      return flushCompared(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 3);
    }
    std::fprintf(stderr,
                 "usage: bench_install prepare SHAPE DATA [KEYS] | install SHAPE DATA WORK CA "
                 "CONNECT [RUNS] | large DATA WORK CA CONNECT GIB... [RUNS=N] | seal DATA WORK "
                 "[RUNS] | update WORK CA CONNECT PROGRAM [RUNS] | flush DATA WORK [RUNS]\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_install: %s\n", error.what());
    return 1;
  }
}
