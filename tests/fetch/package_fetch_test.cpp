#include "fetch/package_fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "hash/file_hash.hpp"
#include "hash/sha256.hpp"
#include "manifest/update_failure.hpp"
#include "platform/cancellation.hpp"
#include "publish/package_index.hpp"
#include "support/archives.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpsServer;
using testing::randomBytes;
using testing::RangeAnswer;
using testing::readFile;
using testing::Reply;
using testing::TemporaryFolder;
using testing::writeFile;

const std::string kPath = "/releases/packages/build-7.zip";
const std::string kURL = "https://cdn.brisvale.test" + kPath;

// A build's files: relative path -> content.
using Files = std::map<std::string, std::string>;

// The stored zip of `files` under NewGame.app/.
std::string zipOf(const Files& files, const fs::path& work) {
  std::vector<testing::ZipEntry> entries{testing::zipFolder("NewGame.app/")};
  for (const auto& [path, content] : files) {
    entries.push_back(testing::zipFile("NewGame.app/" + path, content));
  }
  const fs::path zip = work / "made.zip";
  testing::writeZip(zip, entries);
  return readFile(zip);
}

// A package of `files` as the publisher offers it with its chunk index.
struct Offered {
  std::string zip;
  std::string index;
  PackageOffer offer;
};

Offered offered(const Files& files, const fs::path& work) {
  Offered out;
  out.zip = zipOf(files, work);
  writeFile(work / "offered.zip", out.zip);
  ChunkIndex index = makeChunkIndex(work / "offered.zip");
  out.index = encodeChunkIndex(index);
  out.offer = PackageOffer{
      .url = kURL,
      .bytes = static_cast<std::int64_t>(out.zip.size()),
      .sha256 = hexOf(sha256Of(out.zip)),
      .delta =
          PackageDelta{
              .bytes = static_cast<std::int64_t>(out.index.size()),
              .sha256 = hexOf(sha256Of(out.index)),
              .chunk_min = index.chunker.min,
              .chunk_avg = index.chunker.avg,
              .chunk_max = index.chunker.max,
          },
  };
  return out;
}

class PackageFetchTest : public ::testing::Test {
 protected:
  PackageFetchTest() {
    // The installed build: 20 files of 200 KiB and one of 3 MiB.
    for (int i = 0; i < 20; ++i) {
      installed["Contents/Resources/asset-" + std::to_string(i)] =
          randomBytes(200 << 10, static_cast<std::uint64_t>(i));
    }
    installed["Contents/Resources/large"] = randomBytes(3 << 20, 99);
    fs::create_directories(seed / "NewGame.app/Contents/Resources");
    for (const auto& [path, content] : installed) {
      writeFile(seed / "NewGame.app" / path, content);
    }
    // The next build: one file renamed, one changed, the large one rewritten in the middle,
    // one added, one removed.
    next = installed;
    next["Contents/Resources/renamed"] = next["Contents/Resources/asset-3"];
    next.erase("Contents/Resources/asset-3");
    next["Contents/Resources/asset-5"] = randomBytes(200 << 10, 1005);
    std::string& large = next["Contents/Resources/large"];
    const std::string middle = randomBytes(100 << 10, 1099);
    large.replace(large.size() / 2, middle.size(), middle);
    next["Contents/Resources/added"] = randomBytes(150 << 10, 2000);
    next.erase("Contents/Resources/asset-7");
    package = offered(next, work.path());
  }

  // Serves the package and its index honestly.
  void serve() {
    server.serve(kPath, Reply{.body = package.zip});
    server.serve(kPath + ".cidx", Reply{.body = package.index});
  }

  // Fetches into a fresh destination; returns the report, or throws what the fetch threw.
  // Whichever way the bytes came, the hash handed back is the hash of the file left.
  FetchReport fetch(const PackageOffer& offer) {
    fs::remove(destination);
    progress.clear();
    FetchReport report = fetchPackage(
        offer, destination, PackagePlaces{kept, seeds()},
        [&](double fraction) { progress.push_back(fraction); }, http);
    EXPECT_EQ(report.sha256, fileHash(destination));
    return report;
  }

  std::int64_t size() const { return package.offer.bytes; }

  // The installed build's files at their sizes, as its seal would list them.
  std::vector<SeedFile> seeds() const {
    std::vector<SeedFile> files;
    if (fs::exists(seed)) {
      for (const auto& entry : fs::recursive_directory_iterator(seed)) {
        if (entry.is_regular_file()) {
          files.push_back({entry.path(), static_cast<std::int64_t>(entry.file_size())});
        }
      }
    }
    return files;
  }

  std::vector<std::string> keptFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kept)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TemporaryFolder work;
  TemporaryFolder root;
  fs::path kept = root / ".partial";
  fs::path seed = root / "installed";
  fs::path destination = root / "client.zip";
  HttpsServer server;
  platform::HttpSetup http = server.setup();
  Files installed;
  Files next;
  Offered package;
  std::vector<double> progress;
};

TEST_F(PackageFetchTest, FetchesOnlyWhatTheInstalledBuildLacks) {
  serve();
  const FetchReport report = fetch(package.offer);
  EXPECT_TRUE(report.byChunks);
  EXPECT_THAT(report.faults, ::testing::IsEmpty());
  EXPECT_EQ(readFile(destination), package.zip);
  // About 550 KiB of 7.4 MiB changed: what is fetched is near that, never the whole.
  EXPECT_GT(report.fetched, 450 << 10);
  EXPECT_LT(report.fetched, size() / 8);
  EXPECT_GT(report.seeded, size() * 3 / 4);
  EXPECT_GT(server.requests(kPath), 1);
  EXPECT_THAT(server.lastHeader(kPath, "Range"), ::testing::StartsWith("bytes="));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  // Nothing is kept once the package is handed over.
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(PackageFetchTest, WithoutADeltaMemberThePackageIsDownloadedWhole) {
  serve();
  PackageOffer offer = package.offer;
  offer.delta.reset();
  const FetchReport report = fetch(offer);
  EXPECT_FALSE(report.byChunks);
  EXPECT_EQ(report.fetched, size());
  EXPECT_EQ(readFile(destination), package.zip);
  EXPECT_EQ(server.requests(kPath + ".cidx"), 0);
  EXPECT_EQ(server.lastHeader(kPath, "Range"), "");
}

TEST_F(PackageFetchTest, EveryFaultOfTheChunkedWayEndsInTheWholeDownload) {
  std::string wrongChunk = package.zip;
  // Inside the changed asset, which only the network can give.
  const std::size_t changed = package.zip.find(next["Contents/Resources/asset-5"]);
  ASSERT_NE(changed, std::string::npos);
  wrongChunk[changed + 1000] ^= 1;
  // The same names and sizes, other content where the build changed.
  Files replacedFiles = next;
  replacedFiles["Contents/Resources/asset-5"] = randomBytes(200 << 10, 3005);
  replacedFiles["Contents/Resources/added"] = randomBytes(150 << 10, 3000);
  replacedFiles["Contents/Resources/large"].replace(3 << 19, 100 << 10,
                                                    randomBytes(100 << 10, 3099));
  const std::string replaced = zipOf(replacedFiles, work.path());
  ASSERT_EQ(replaced.size(), package.zip.size());
  Offered other = offered(installed, work.path());
  // An index whose chunks are those of the replaced package but whose header names ours: every
  // chunk checks out against it and only the whole assembled package can be found wrong.
  writeFile(work.path() / "replaced.zip", replaced);
  ChunkIndex misnamed = makeChunkIndex(work.path() / "replaced.zip");
  misnamed.packageHash = sha256Of(package.zip);
  const std::string misnamedIndex = encodeChunkIndex(misnamed);
  PackageOffer misnamedOffer = package.offer;
  misnamedOffer.delta->bytes = static_cast<std::int64_t>(misnamedIndex.size());
  misnamedOffer.delta->sha256 = hexOf(sha256Of(misnamedIndex));
  PackageOffer foreignIndex = package.offer;
  foreignIndex.delta->bytes = static_cast<std::int64_t>(other.index.size());
  foreignIndex.delta->sha256 = hexOf(sha256Of(other.index));

  struct Case {
    const char* what;
    std::vector<Reply> package;
    Reply index;
    PackageOffer offer;
    const char* fault;
    bool correct;  // false: the whole download brings what the server now has
  };
  const PackageOffer& offer = package.offer;
  const std::string& zip = package.zip;
  const Reply index{.body = package.index};
  const std::vector<Case> cases{
      {"no ranges",
       {Reply{.body = zip, .ranges = RangeAnswer::ignored}},
       index,
       offer,
       "answered 200",
       true},
      {"a multipart answer",
       {Reply{.body = zip, .ranges = RangeAnswer::multipart}},
       index,
       offer,
       "Content-Range",
       true},
      {"another range",
       {Reply{.body = zip, .ranges = RangeAnswer::shifted}},
       index,
       offer,
       "Content-Range",
       true},
      {"another total",
       {Reply{.body = zip, .ranges = RangeAnswer::otherTotal}},
       index,
       offer,
       "Content-Range",
       true},
      {"a chunk wrong every time", {Reply{.body = wrongChunk}}, index, offer, "wrong twice", false},
      {"the package replaced mid-way",
       {Reply{.body = zip}, Reply{.body = replaced}},
       index,
       offer,
       "wrong twice",
       false},
      {"a truncated index",
       {Reply{.body = zip}},
       Reply{.body = package.index.substr(0, package.index.size() - 1)},
       offer,
       "not the size and SHA-256",
       true},
      {"the index of another package served",
       {Reply{.body = zip}},
       Reply{.body = other.index},
       offer,
       "chunk index",
       true},
      {"the index of another package named",
       {Reply{.body = zip}},
       Reply{.body = other.index},
       foreignIndex,
       "made for another package",
       true},
      {"no index", {Reply{.body = zip}}, Reply{.status = 404}, offer, "answered 404", true},
      {"chunks that assemble another package",
       {Reply{.body = replaced}},
       Reply{.body = misnamedIndex},
       misnamedOffer,
       "does not have the package's SHA-256",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kept);
    server.serveInTurn(kPath, c.package);
    server.serve(kPath + ".cidx", c.index);
    const FetchReport report = fetch(c.offer);
    EXPECT_FALSE(report.byChunks);
    EXPECT_THAT(report.faults, ::testing::Contains(HasSubstr(c.fault)));
    EXPECT_EQ(fileHash(destination) == package.offer.sha256, c.correct);
    EXPECT_EQ(server.lastHeader(kPath, "Range"), "");  // the last request is the whole one
  }
}

// Support reads how the bytes came: each fallback with its reason when it happens, so that
// one is on record even when the whole download after it fails too, and the way at the end.
TEST_F(PackageFetchTest, TheLogTellsEachFallbackAsItHappensAndHowTheBytesCame) {
  std::vector<std::string> lines;
  const EventLog events("test", [&lines](std::string_view line) { lines.emplace_back(line); });
  auto fetchLogged = [&] {
    fs::remove(destination);
    return fetchPackage(
        package.offer, destination, PackagePlaces{kept, seeds()}, [](double) {}, http, {}, events);
  };
  auto eventsOf = [&lines] {
    std::vector<std::string> named;
    named.reserve(lines.size());
    for (const std::string& line : lines) {
      named.push_back(line.substr(line.find("] ") + 2));
    }
    lines.clear();
    return named;
  };
  serve();
  const FetchReport chunked = fetchLogged();
  EXPECT_THAT(eventsOf(),
              ::testing::ElementsAre(
                  "fetch.done way=chunks reused=0 seeded=" + std::to_string(chunked.seeded) +
                  " fetched=" + std::to_string(chunked.fetched) + " resumed_from=0"));

  server.serve(kPath + ".cidx", Reply{.status = 404});
  fetchLogged();
  EXPECT_THAT(eventsOf(), ::testing::ElementsAre(
                              R"(fetch.fallback reason="chunk index: the server answered 404")",
                              "fetch.done way=whole reused=0 seeded=0 fetched=" +
                                  std::to_string(size()) + " resumed_from=0"));

  server.serve(kPath, Reply{.status = 404});
  EXPECT_THROW(fetchLogged(), UpdateFailure);
  EXPECT_THAT(eventsOf(), ::testing::ElementsAre(
                              R"(fetch.fallback reason="chunk index: the server answered 404")"));
}

TEST_F(PackageFetchTest, AServerStallingOrDrippingExtrasGivesWayToOnePlainDownload) {
  using namespace std::chrono_literals;
  // Limits the drips stay under, one byte every 100 ms: only the limit by size can end them.
  // The idle limit leaves room for a sanitized build on a busy machine.
  http.downloadIdleTimeout = 1500ms;
  http.downloadTimeout = 30s;
  http.extrasBytesPerSecond = 8 << 20;
  const Reply index{.body = package.index};
  struct Case {
    const char* what;
    Reply package;
    Reply index;
  };
  const std::vector<Case> cases{
      {"stalled ranges", Reply{.body = package.zip, .ranges = RangeAnswer::stalled}, index},
      {"dripped ranges", Reply{.body = package.zip, .ranges = RangeAnswer::dripped}, index},
      {"a dripped index", Reply{.body = package.zip}, Reply{.body = package.index, .drip = 100ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A verified start kept from an earlier attempt, which a continuation by range would use.
    fs::remove_all(kept);
    fs::create_directories(kept);
    writeFile(kept / (package.offer.sha256 + ".zip"),
              package.zip.substr(0, package.zip.size() / 3));
    server.serve(kPath, c.package);
    server.serve(kPath + ".cidx", c.index);
    const auto start = std::chrono::steady_clock::now();
    const FetchReport report = fetch(package.offer);
    // A few idle limits at the most, far from the hours the drips alone would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(report.byChunks);
    EXPECT_EQ(report.resumedFrom, 0);
    EXPECT_THAT(report.faults, ::testing::Contains(HasSubstr("Timeout was reached")));
    EXPECT_EQ(readFile(destination), package.zip);
    EXPECT_EQ(server.lastHeader(kPath, "Range"), "");  // the last request is the whole one
  }
}

TEST_F(PackageFetchTest, TheIndexTheRangesAndTheWholeDownloadShareOneLimit) {
  using namespace std::chrono_literals;
  http.downloadIdleTimeout = 1s;
  http.downloadTimeout = 1200ms;
  // Each answer comes well within the limit, all three together do not: the index, the
  // round of ranges (refused, as the answer is the whole package) and the whole download.
  server.serve(kPath, Reply{.body = package.zip, .pause = 600ms});
  server.serve(kPath + ".cidx", Reply{.body = package.index, .pause = 600ms});
  const auto start = std::chrono::steady_clock::now();
  try {
    fetch(package.offer);
    ADD_FAILURE() << "the transfer outlasted its limit";
  } catch (const platform::HttpError& error) {
    EXPECT_EQ(error.failure(), platform::HttpFailure::timedOut) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(server.requests(kPath + ".cidx"), 1);
}

TEST_F(PackageFetchTest, ARangeFailingOnTheWayIsAskedAgainForWhatItLacks) {
  using namespace std::chrono_literals;
  serve();
  const std::int64_t needed = fetch(package.offer).fetched;
  // Short enough for the stall to end soon, long enough for a sanitized build on a busy
  // machine never to be taken for one.
  http.downloadIdleTimeout = 2s;
  const std::vector<std::pair<const char*, RangeAnswer>> faults{
      {"a connection reset half-way", RangeAnswer::reset},
      {"a stall half-way", RangeAnswer::stalled},
      {"a body 100 bytes short", RangeAnswer::shortBody},
      {"a body 100 bytes long", RangeAnswer::longBody},
  };
  for (const auto& [what, answer] : faults) {
    SCOPED_TRACE(what);
    fs::remove_all(kept);
    // The first range goes wrong, the rest and every request after it are answered right.
    server.serveInTurn(kPath,
                       {Reply{.body = package.zip, .ranges = answer}, Reply{.body = package.zip}});
    const FetchReport report = fetch(package.offer);
    EXPECT_TRUE(report.byChunks);
    EXPECT_THAT(report.faults, ::testing::IsEmpty());
    // At most the failed range once more, never the whole package.
    EXPECT_LT(report.fetched, 2 * needed);
    EXPECT_EQ(readFile(destination), package.zip);
  }

  // A server failing every time ends the chunked way after a few rounds.
  fs::remove_all(kept);
  const int before = server.requests(kPath);
  server.serve(kPath, Reply{.body = package.zip, .ranges = RangeAnswer::reset});
  const FetchReport report = fetch(package.offer);
  EXPECT_FALSE(report.byChunks);
  EXPECT_EQ(readFile(destination), package.zip);
  EXPECT_EQ(server.lastHeader(kPath, "Range"), "");
  EXPECT_LT(server.requests(kPath) - before, 40);
}

TEST_F(PackageFetchTest, AChunkArrivingWrongOnceIsFetchedAgain) {
  serve();
  fetch(package.offer);
  const int ranges = server.requests(kPath);

  // Every range of the first round comes with a wrong byte in each chunk it was asked for.
  std::string wrong = package.zip;
  for (const char* name : {"asset-5", "added", "large"}) {
    const std::string& content = next[std::string("Contents/Resources/") + name];
    wrong[package.zip.find(content) + content.size() / 2] ^= 1;
  }
  std::vector<Reply> replies(static_cast<std::size_t>(ranges), Reply{.body = wrong});
  replies.push_back(Reply{.body = package.zip});
  server.serveInTurn(kPath, replies);
  const int before = server.requests(kPath);
  const FetchReport report = fetch(package.offer);
  EXPECT_TRUE(report.byChunks);
  EXPECT_GT(server.requests(kPath) - before, ranges);
  EXPECT_EQ(readFile(destination), package.zip);
}

TEST_F(PackageFetchTest, MoreThanHalfMissingIsOneWholeDownload) {
  // An installed build that shares nothing with the package.
  fs::remove_all(seed);
  fs::create_directories(seed);
  writeFile(seed / "other", randomBytes(1 << 20, 7));
  serve();
  const FetchReport report = fetch(package.offer);
  EXPECT_FALSE(report.byChunks);
  EXPECT_THAT(report.faults, ::testing::ElementsAre(HasSubstr("more than half")));
  EXPECT_EQ(report.fetched, size());
  EXPECT_EQ(readFile(destination), package.zip);
  EXPECT_EQ(server.requests(kPath), 1);
}

TEST_F(PackageFetchTest, AFirstInstallAsksForNoIndex) {
  // Nothing to seed from and nothing kept: the index could only cost bytes.
  fs::remove_all(seed);
  serve();
  const FetchReport report = fetch(package.offer);
  EXPECT_FALSE(report.byChunks);
  EXPECT_THAT(report.faults, ::testing::IsEmpty());
  EXPECT_EQ(report.fetched, size());
  EXPECT_EQ(readFile(destination), package.zip);
  EXPECT_EQ(server.requests(kPath + ".cidx"), 0);
  EXPECT_EQ(server.requests(kPath), 1);
  EXPECT_EQ(server.lastHeader(kPath, "Range"), "");
}

TEST_F(PackageFetchTest, AServerWithoutRangesCostsOneCutAnswer) {
  // The probe's answer, the whole file, is cut off at its head; no other connection asks,
  // and the whole download follows.
  server.serve(kPath, Reply{.body = package.zip, .ranges = RangeAnswer::ignored});
  server.serve(kPath + ".cidx", Reply{.body = package.index});
  const FetchReport report = fetch(package.offer);
  EXPECT_FALSE(report.byChunks);
  EXPECT_THAT(report.faults, ::testing::ElementsAre(HasSubstr("answered 200")));
  EXPECT_EQ(server.requests(kPath), 2);
  EXPECT_EQ(readFile(destination), package.zip);
}

TEST_F(PackageFetchTest, AnInterruptedDownloadContinuesWhereItStopped) {
  PackageOffer plain = package.offer;
  plain.delta.reset();
  const std::size_t half = package.zip.size() / 2;
  // The connection breaks after half the body.
  server.serve(kPath,
               Reply{.body = package.zip.substr(0, half), .announcedLength = package.zip.size()});
  EXPECT_THROW(fetch(plain), platform::HttpError);
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(keptFiles(), std::vector<std::string>{package.offer.sha256 + ".zip"});

  serve();
  FetchReport report = fetch(plain);
  EXPECT_EQ(report.resumedFrom, static_cast<std::int64_t>(half));
  EXPECT_EQ(report.fetched, size() - static_cast<std::int64_t>(half));
  EXPECT_EQ(readFile(destination), package.zip);
  EXPECT_EQ(server.lastHeader(kPath, "Range"),
            "bytes=" + std::to_string(half) + "-" + std::to_string(package.zip.size() - 1));
  EXPECT_GT(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 1.0);
}

TEST_F(PackageFetchTest, WhatWasKeptIsCheckedBeforeItCounts) {
  PackageOffer plain = package.offer;
  plain.delta.reset();
  const std::string keptFile = (kept / (package.offer.sha256 + ".zip")).string();
  const std::string half = package.zip.substr(0, package.zip.size() / 2);
  std::string damaged = half;
  damaged[100] ^= 1;
  serve();

  // Without an index the final hash decides; a wrong one means one fresh download.
  fs::create_directories(kept);
  writeFile(keptFile, damaged);
  FetchReport report = fetch(plain);
  EXPECT_EQ(report.resumedFrom, 0);
  EXPECT_THAT(report.faults, ::testing::ElementsAre(HasSubstr("SHA-256")));
  EXPECT_EQ(report.fetched, size() - static_cast<std::int64_t>(half.size()) + size());
  EXPECT_EQ(readFile(destination), package.zip);

  // With an index each kept chunk is hashed: the damaged one is fetched again, the rest
  // counts.
  fs::remove_all(seed);
  fs::create_directories(kept);
  std::string mostly = package.zip.substr(0, package.zip.size() * 3 / 4);
  mostly[100] ^= 1;
  writeFile(keptFile, mostly);
  report = fetch(package.offer);
  EXPECT_TRUE(report.byChunks);
  EXPECT_GT(report.reused, static_cast<std::int64_t>(mostly.size()) - (300 << 10));
  EXPECT_LT(report.fetched, size() / 4 + (300 << 10));
  EXPECT_EQ(readFile(destination), package.zip);

  // A server that does not continue: the kept bytes are dropped for a fresh download.
  fs::create_directories(kept);
  writeFile(keptFile, half);
  server.serve(kPath, Reply{.body = package.zip, .ranges = RangeAnswer::ignored});
  report = fetch(plain);
  EXPECT_EQ(report.resumedFrom, 0);
  EXPECT_EQ(readFile(destination), package.zip);
}

TEST_F(PackageFetchTest, OnlyTheUsersOwnUnlinkedFileIsContinued) {
  PackageOffer plain = package.offer;
  plain.delta.reset();
  const fs::path keptFile = kept / (package.offer.sha256 + ".zip");
  const std::string half = package.zip.substr(0, package.zip.size() / 2);
  const fs::path outside = work / "backup-of-the-kept-file";
  serve();
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      // A root copied with hard links: the kept file's other name lies outside the root.
      {"hard link",
       [&] {
         writeFile(outside, half);
         fs::create_hard_link(outside, keptFile);
       }},
      {"another user's file",
       [&] {
         writeFile(keptFile, half);
         ASSERT_EQ(::chown(keptFile.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    if (std::string(one.what) == "another user's file" && ::geteuid() != 0) {
      continue;  // only root can give a file away
    }
    fs::remove_all(kept);
    fs::remove(outside);
    fs::create_directories(kept);
    one.make();
    const FetchReport report = fetch(plain);
    EXPECT_EQ(report.resumedFrom, 0);
    EXPECT_EQ(report.fetched, size());
    EXPECT_EQ(readFile(destination), package.zip);
    if (fs::exists(outside)) {
      EXPECT_EQ(readFile(outside), half);
      EXPECT_EQ(fs::hard_link_count(outside), 1U);
    }
  }
}

// A disk that takes no more bytes fails the fetch with its own error: the plain download
// would only fetch the whole package to meet the same disk.
TEST_F(PackageFetchTest, ALocalDiskFaultEndsTheChunkedWayWithoutFallingBack) {
  serve();
  // Files this process writes stop at 256 KiB, with EFBIG rather than a signal.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  small.rlim_cur = 256 << 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::error_code code;
  try {
    fetch(package.offer);
  } catch (const std::system_error& error) {
    code = error.code();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(code, std::errc::file_too_large);
  // Only ranges were asked for, never the package from a point to its end or whole.
  EXPECT_THAT(server.lastHeader(kPath, "Range"), ::testing::MatchesRegex("bytes=.*[0-9]"));
  EXPECT_LT(server.bytesSent(kPath), static_cast<std::uint64_t>(size()) / 4);
}

TEST_F(PackageFetchTest, AStopEndsTheChunkedWayWithoutFallingBack) {
  serve();
  std::stop_source source;
  auto stopAtFirstProgress = [&](double) { source.request_stop(); };
  EXPECT_THAT(
      [&] {
        fetchPackage(package.offer, destination, PackagePlaces{kept, seeds()}, stopAtFirstProgress,
                     server.setup(), source.get_token());
      },
      ::testing::ThrowsMessage<std::system_error>(platform::cancelled().what()));
  EXPECT_THAT(server.lastHeader(kPath, "Range"), ::testing::StartsWith("bytes="));
  EXPECT_FALSE(fs::exists(destination));
  // What was put together so far stays for the next attempt.
  EXPECT_EQ(keptFiles(), std::vector<std::string>{package.offer.sha256 + ".zip"});
}

TEST_F(PackageFetchTest, WhatTheChunkedWayLeftIsNoPrefixWithoutItsIndex) {
  serve();
  std::stop_source source;
  // Killed while its first range arrives: chunks lie at their places, holes before them.
  EXPECT_THROW(fetchPackage(
                   package.offer, destination, PackagePlaces{kept, seeds()},
                   [&](double) { source.request_stop(); }, server.setup(), source.get_token()),
               std::system_error);
  ASSERT_GT(fs::file_size(kept / (package.offer.sha256 + ".zip")), 0U);

  // The index cannot be had now: nothing of the kept file is proven, and it is not taken
  // for the start of the package.
  server.serve(kPath + ".cidx", Reply{.status = 404});
  const FetchReport report = fetch(package.offer);
  EXPECT_FALSE(report.byChunks);
  EXPECT_EQ(report.resumedFrom, 0);
  EXPECT_EQ(report.fetched, size());
  EXPECT_EQ(readFile(destination), package.zip);
  EXPECT_FALSE(fs::exists(kept));

  // Cut off again, in the plain download this time, the file continues without the index.
  server.serve(kPath, Reply{.body = package.zip.substr(0, package.zip.size() / 2),
                            .announcedLength = package.zip.size()});
  EXPECT_THROW(fetch(package.offer), platform::HttpError);
  serve();
  server.serve(kPath + ".cidx", Reply{.status = 404});
  EXPECT_EQ(fetch(package.offer).resumedFrom, static_cast<std::int64_t>(package.zip.size() / 2));
}

TEST_F(PackageFetchTest, AnotherPackageDiscardsWhatWasKeptOfTheLast) {
  fs::create_directories(kept / (package.offer.sha256 + ".zip") / "a folder in its place");
  writeFile(kept / (std::string(64, 'a') + ".zip"), "part of an older package");
  writeFile(kept / "stray", "x");
  server.serve(kPath, Reply{.status = 404});
  server.serve(kPath + ".cidx", Reply{.status = 404});
  EXPECT_THAT([&] { fetch(package.offer); }, ::testing::ThrowsMessage<UpdateFailure>(
                                                 failureMessage(FailureKind::packageNotOffered)));
  // The answer's body is no part of a package: nothing is kept of it.
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace brisvale
