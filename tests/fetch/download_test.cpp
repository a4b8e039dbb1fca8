#include "fetch/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <system_error>
#include <thread>

#include "fetch/package_fetch.hpp"
#include "hash/file_hash.hpp"
#include "manifest/update_failure.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::randomBytes;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpsServer;
using testing::Reply;
using ::testing::ThrowsMessage;

using Clock = std::chrono::steady_clock;

const std::string kPath = "/releases/packages/build-7.zip";
const std::string kURL = "https://cdn.brisvale.test" + kPath;

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Fetches kURL with the package size `expected` as an install does, keeping every progress
  // report. A release without a chunk index is one plain download; nothing is kept from an
  // earlier call, so that each starts from the first byte.
  void fetch(std::int64_t expected, const platform::HttpSetup& setup,
             const std::stop_token& stop = {}) {
    fs::remove_all(keptFolder / ".partial");
    const PackageOffer offer{.url = kURL, .bytes = expected, .sha256 = kSha256};
    const PackagePlaces places{.kept = keptFolder / ".partial", .seeds = {}};
    written = fetchPackage(
                  offer, destination, places, [&](double value) { progress.push_back(value); },
                  setup, stop)
                  .sha256;
  }
  void fetch(std::int64_t expected) { fetch(expected, server.setup()); }

  // Only the destination, or nothing: no temporary file is ever left behind.
  std::vector<fs::path> leftInFolder() const { return filesIn(folder.path()); }

  // Only names the kept file: the plain download leaves the hash to the install's checks.
  static constexpr char kSha256[] =
      "0000000000000000000000000000000000000000000000000000000000000000";

  HttpsServer server;
  testing::TemporaryFolder folder;
  testing::TemporaryFolder keptFolder;  // apart, so that `folder` holds what a fetch hands over
  fs::path destination = folder / "client.zip";
  std::vector<double> progress;
  std::string written;  // the SHA-256 the last fetch handed back
};

TEST_F(DownloadTest, StoresABodyOfTheExpectedSize) {
  // Large enough for many pieces and several blocks in flight to the disk.
  const std::string body = randomBytes(24 << 20, 0);
  server.serve(kPath, Reply{.body = body});
  fetch(static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(testing::readFile(destination), body);
  // Hashed as written, block by block, it is the hash of the whole file.
  EXPECT_EQ(written, fileHash(destination));
  EXPECT_EQ(leftInFolder(), std::vector<fs::path>{"client.zip"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.front(), 0.0);
}

TEST_F(DownloadTest, AShortBodyIsStoredForTheCallerToJudge) {
  server.serve(kPath, Reply{.body = "half"});
  fetch(8);
  EXPECT_EQ(testing::readFile(destination), "half");
  EXPECT_EQ(written, "a11ae06469c63740d7b0ecf802f282a0d46e94f31a654dfcd3c0dc6dc277f904");
  EXPECT_EQ(progress, std::vector<double>{0.5});
}

TEST_F(DownloadTest, StopsAsSoonAsTheBodyOutgrowsTheExpectedSize) {
  const std::string body = randomBytes(1 << 20, 0);
  const Reply replies[] = {
      Reply{.body = body + "x"},
      Reply{.body = body, .endless = true},
      // The size announced is not consulted: the body counts as it comes.
      Reply{.body = body + "x", .announcedLength = 4 * body.size()},
  };
  for (const Reply& reply : replies) {
    server.serve(kPath, reply);
    progress.clear();
    EXPECT_THAT([&] { fetch(static_cast<std::int64_t>(body.size())); },
                ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::downloadTooLarge)))
        << reply.body.size();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(leftInFolder().empty());
  }
}

TEST_F(DownloadTest, IgnoresTheAnnouncedSize) {
  // An honest server whose package differs from the manifest's size: the manifest counts.
  server.serve(kPath, Reply{.body = std::string(300, 'p')});
  fetch(400);
  EXPECT_EQ(progress.back(), 0.75);
  EXPECT_EQ(fs::file_size(destination), 300u);
  fs::remove(destination);

  server.serve(kPath, Reply{.body = std::string(500, 'p')});
  EXPECT_THAT([&] { fetch(400); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::downloadTooLarge)));

  // A server that announces more than it sends breaks off the body: the transport says so.
  server.serve(kPath, Reply{.body = std::string(300, 'p'), .announcedLength = 400});
  try {
    fetch(400);
    ADD_FAILURE() << "no failure";
  } catch (const platform::HttpError& error) {
    EXPECT_EQ(error.failure(), platform::HttpFailure::connectionLost) << error.what();
  }
  EXPECT_TRUE(leftInFolder().empty());
}

TEST_F(DownloadTest, OnlyA200AnswerIsStored) {
  const std::string allowed = "/releases/packages/build-8.zip";
  server.serve(allowed, Reply{.body = "package"});
  const Reply replies[] = {
      Reply::redirect(302, "https://cdn.brisvale.test" + allowed),
      Reply::redirect(301, kURL),
      Reply{.status = 404, .body = "not yet"},
      Reply{.status = 500},
      Reply{.status = 206, .body = "package"},
      Reply{.status = 204},
  };
  for (const Reply& reply : replies) {
    server.serve(kPath, reply);
    EXPECT_THAT([&] { fetch(7); },
                ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::packageNotOffered)))
        << reply.status;
    EXPECT_TRUE(leftInFolder().empty()) << reply.status;
  }
  EXPECT_EQ(server.requests(allowed), 0);
}

TEST_F(DownloadTest, NeverReplacesAnExistingDestination) {
  testing::writeFile(destination, "already here");
  server.serve(kPath, Reply{.body = "package"});
  try {
    fetch(7);
    ADD_FAILURE() << "no failure";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(server.requests(kPath), 1);
  EXPECT_EQ(testing::readFile(destination), "already here");
  EXPECT_EQ(leftInFolder(), std::vector<fs::path>{"client.zip"});
}

void expectTimeOut(const std::function<void()>& action, const std::string& detail) {
  try {
    action();
    ADD_FAILURE() << "no failure";
  } catch (const platform::HttpError& error) {
    EXPECT_EQ(error.failure(), platform::HttpFailure::timedOut) << error.what();
    EXPECT_THAT(error.what(), HasSubstr(detail));
  }
}

TEST_F(DownloadTest, AStallFailsSoonAfterTheIdleTimeOut) {
  platform::HttpSetup setup = server.setup();
  setup.downloadIdleTimeout = 1s;
  server.serve(kPath, Reply{.body = randomBytes(1 << 20, 0), .stallAfterBody = true});
  auto start = Clock::now();
  expectTimeOut([&] { fetch(2 << 20, setup); }, "nothing received for 1000 milliseconds");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1800ms);
  EXPECT_LT(progress.back(), 1.0);
  EXPECT_TRUE(leftInFolder().empty());
}

TEST_F(DownloadTest, SlowDataKeepsTheTransferAliveUntilTheOverallLimit) {
  platform::HttpSetup setup = server.setup();
  setup.downloadIdleTimeout = 1s;
  server.serve(kPath, Reply{.body = "0123456789ab", .drip = 100ms});
  fetch(12, setup);
  EXPECT_EQ(testing::readFile(destination), "0123456789ab");
  EXPECT_GT(progress.size(), 1u);
  fs::remove(destination);

  setup.downloadTimeout = 500ms;
  auto start = Clock::now();
  // On a loaded machine the handshake alone can outlast the limit; curl then words the
  // same overall time-out as a connection time-out.
  expectTimeOut([&] { fetch(12, setup); }, "timed out after");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(leftInFolder().empty());
}

TEST_F(DownloadTest, AStopRequestAbandonsTheTransferAndLeavesNothing) {
  const Reply replies[] = {
      // Waiting for more ...
      Reply{.body = randomBytes(1 << 20, 0), .stallAfterBody = true},
      // ... and in the middle of a stream that never pauses.
      Reply{.body = randomBytes(1 << 20, 0), .endless = true},
  };
  for (const Reply& reply : replies) {
    server.serve(kPath, reply);
    std::stop_source source;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      source.request_stop();
    });
    auto start = Clock::now();
    try {
      fetch(std::int64_t{1} << 40, server.setup(), source.get_token());
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::operation_canceled) << error.what();
    }
    EXPECT_LT(Clock::now() - start, 800ms);
    EXPECT_TRUE(leftInFolder().empty());
  }
}

}  // namespace
}  // namespace brisvale
