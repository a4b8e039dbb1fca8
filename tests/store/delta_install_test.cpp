// Installs whose package comes by chunks, or by a download continued from an earlier one:
// each ends in the build the manifest names, checked as every install is, or in the message
// of the check that failed, never in another build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fetch/download.hpp"
#include "platform/http.hpp"
#include "store/updater.hpp"
#include "support/bundle.hpp"
#include "support/bundle_signing.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::randomBytes;
using testing::RangeAnswer;
using testing::readFile;
using testing::Reply;
using testing::TemporaryFolder;
using testing::TestPackage;
using Report = std::pair<std::string, double>;

// The whole text an install must fail with when the package bytes do not match. The cases compare
// it in full, so a failure at another check does not pass for this one.
constexpr char kPackageCorrupt[] = "安装包校验失败，旧版本已保留。请重新下载。";

class DeltaInstallTest : public ::testing::Test {
 protected:
  DeltaInstallTest() {
    // Build 5: assets that do not compress, so the packer stores them.
    std::map<std::string, std::string> assets;
    for (int i = 0; i < 12; ++i) {
      // The seed fixes the bytes, so a test can make the same content again and look it up in the
      // zip.
      assets["Contents/Resources/assets/a" + std::to_string(i)] =
          randomBytes(200 << 10, static_cast<std::uint64_t>(i));
    }
    five = packageOf(assets, 5);
    // Build 6: one asset changed, one renamed, one added.
    assets["Contents/Resources/assets/a4"] = randomBytes(200 << 10, 104);
    // The same 200 KiB under another path: new to build 6 by name, but not by content.
    assets["Contents/Resources/assets/moved"] = assets["Contents/Resources/assets/a9"];
    assets.erase("Contents/Resources/assets/a9");
    assets["Contents/Resources/assets/new"] = randomBytes(100 << 10, 200);
    six = packageOf(assets, 6);
    sixIndex = testing::addChunkIndex(six, work.path());
    // A package of the same size with other content where build 6 changed.
    sixReplaced = six.zip;
    // The search works because the assets are stored as they are. Each replacement has the length
    // of what it replaces, so all offsets stay valid, and its seed (205100 for a4, 102700 for new)
    // differs from the original's.
    for (const char* name : {"a4", "new"}) {
      const std::string& content = assets[std::string("Contents/Resources/assets/") + name];
      sixReplaced.replace(six.zip.find(content), content.size(),
                          randomBytes(content.size(), 300 + content.size()));
    }
  }

  TestPackage packageOf(const std::map<std::string, std::string>& assets, std::int64_t build) {
    const fs::path folder =
        work / ("source-" + std::to_string(build) + "-" + std::to_string(packages++));
    const fs::path app = testing::makeBundle(folder, assets);
    testing::signBundle(app);
    return testing::packageOf(app, build, work.path());
  }

  Updater updater() const { return {root, testing::testPublisher(), server.setup()}; }

  // Turns an exception into its text, so one comparison covers success and failure. The reports
  // are those of the latest call only, and the tests read them without the lock once the install
  // has returned.
  std::string install(const std::string& manifest) {
    reports.clear();
    try {
      updater().install(manifest, [this](const std::string& text, double fraction) {
        std::lock_guard lock(reportsMutex);
        reports.emplace_back(text, fraction);
      });
    } catch (const std::exception& error) {
      return error.what();
    }
    return "installed";
  }

  // Build 5 installed by the whole download, build 6 offered with its index.
  void installFive() {
    server.serve(five.path(), Reply{.body = five.zip});
    ASSERT_EQ(install(five.manifest), "installed");
    server.serve(six.path() + ".cidx", Reply{.body = sixIndex});
  }

  // Whether the active build is `build` with a bundle its seal vouches for, and no stage
  // is left.
  void expectActive(const TestPackage& package) {
    EXPECT_EQ(readFile(root / "active.json"), package.manifest);
    const fs::path app =
        root / "versions" / ("build-" + std::to_string(package.release.build)) / "NewGame.app";
    EXPECT_NO_THROW(testing::checkBundleSignature(app));
    for (const auto& entry : fs::directory_iterator(root)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
    }
  }

  std::int64_t size() const { return *six.release.bytes; }

  TemporaryFolder work;
  TemporaryFolder home;
  // Must stay below home, since members are initialised in the order of declaration.
  fs::path root = home / "Brisvale" / "Client";
  HttpsServer server;
  int packages = 0;
  TestPackage five;
  TestPackage six;
  std::string sixIndex;
  std::string sixReplaced;
  std::mutex reportsMutex;
  std::vector<Report> reports;
};

TEST_F(DeltaInstallTest, AnUpdateFetchesOnlyWhatChanged) {
  installFive();
  server.serve(six.path(), Reply{.body = six.zip});
  ASSERT_EQ(install(six.manifest), "installed");
  expectActive(six);
  EXPECT_EQ(readFile(root / "previous.json"), five.manifest);
  // The changed and the new asset make 300 KiB, above the lower bound of 250 KiB. The whole
  // package holds about 2500 KiB, so a quarter is about 625 KiB: fetching everything would break
  // the upper bound.
  EXPECT_GT(server.bytesSent(six.path()), 250u << 10);
  EXPECT_LT(server.bytesSent(six.path()), static_cast<std::uint64_t>(size()) / 4);
  // The same texts as any install, the fractions counting the bytes to fetch.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), Report("下载新版本", 0.0));
  EXPECT_EQ(reports[reports.size() - 3], Report("下载新版本", 1.0));
  EXPECT_EQ(reports[reports.size() - 2], Report("校验并安装", 1.0));
  EXPECT_EQ(reports.back(), Report("安装完成", 1.0));
  EXPECT_FALSE(fs::exists(root / ".partial"));
}

// Only what build 5's seal lists, at its sealed sizes, is looked in for chunks: bytes build 6
// needs, put where the seal does not vouch for them, are fetched all the same, and a huge
// sparse file beside them is never read.
TEST_F(DeltaInstallTest, OnlyTheSealedFilesAtTheirSealedSizesAreSeeds) {
  installFive();
  const fs::path resources = root / "versions" / "build-5" / "NewGame.app" / "Contents/Resources";
  const std::string changed = randomBytes(200 << 10, 104);  // a4 in build 6
  const std::string added = randomBytes(100 << 10, 200);    // new in build 6
  testing::writeFile(resources / "unlisted", added);
  testing::writeFile(resources / "assets/a0", readFile(resources / "assets/a0") + changed);
  testing::writeFile(resources / "sparse", "");
  fs::resize_file(resources / "sparse", std::uintmax_t{16} << 30);
  server.serve(six.path(), Reply{.body = six.zip});
  ASSERT_EQ(install(six.manifest), "installed");
  expectActive(six);
  EXPECT_GE(server.bytesSent(six.path()), changed.size() + added.size());
  EXPECT_LT(server.bytesSent(six.path()), static_cast<std::uint64_t>(size()) / 4);
}

TEST_F(DeltaInstallTest, EveryDeltaFaultEndsInTheRightBuildOrTheFailedChecksMessage) {
  std::string wrongChunk = six.zip;
  // Flips one bit inside the changed a4, whose bytes build 5 does not have, and leaves the length
  // alone. The manifest still carries the hash of the unharmed zip.
  wrongChunk[six.zip.find(randomBytes(200 << 10, 104)) + 777] ^= 1;
  struct Case {
    const char* what;
    std::vector<Reply> package;
    Reply index;
    const char* outcome;
  };
  const std::string& zip = six.zip;
  const Reply index{.body = sixIndex};
  // A copy, because the tests compare active.json with the manifest of five as it was built.
  TestPackage fiveIndexed = five;
  const std::string fiveIndex = testing::addChunkIndex(fiveIndexed, work.path());
  // In the first five cases the server still holds the right package, so the install must succeed
  // despite the fault. In the last two the served bytes themselves are wrong, and build 5 must
  // stay.
  const std::vector<Case> cases{
      {"no ranges", {Reply{.body = zip, .ranges = RangeAnswer::ignored}}, index, "installed"},
      {"multipart", {Reply{.body = zip, .ranges = RangeAnswer::multipart}}, index, "installed"},
      {"wrong Content-Range",
       {Reply{.body = zip, .ranges = RangeAnswer::shifted}},
       index,
       "installed"},
      {"a truncated index", {Reply{.body = zip}}, Reply{.body = sixIndex.substr(1)}, "installed"},
      {"an index for another package", {Reply{.body = zip}}, Reply{.body = fiveIndex}, "installed"},
      {"a chunk with wrong bytes", {Reply{.body = wrongChunk}}, index, kPackageCorrupt},
      {"the package replaced mid-way",
       {Reply{.body = zip}, Reply{.body = sixReplaced}},
       index,
       kPackageCorrupt},
  };
  installFive();
  const std::string activeFive = readFile(root / "active.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.serveInTurn(six.path(), c.package);
    server.serve(six.path() + ".cidx", c.index);
    EXPECT_EQ(install(six.manifest), c.outcome);
    // Compared as a string, since comparing two char pointers would compare addresses.
    if (std::string(c.outcome) == "installed") {
      expectActive(six);
      // The folder has to go as well: a build 6 still on disk would be activated again without a
      // download, and the next fault would never be met.
      EXPECT_EQ(reports.back(), Report("安装完成", 1.0));
      // Back to build 5 for the next case, build 6's folder gone.
      fs::remove_all(root / "versions" / "build-6");
      updater().rollback();
    } else {
      expectActive(five);
      EXPECT_FALSE(fs::exists(root / "versions" / "build-6"));
    }
    // Both branches must end here, as each case starts from build 5 being active.
    EXPECT_EQ(readFile(root / "active.json"), activeFive);
  }
}

TEST_F(DeltaInstallTest, AnInstallCutOffDuringTheDownloadContinuesNextTime) {
  const std::size_t half = six.zip.size() / 2;
  // Announces the full length but sends only half, so the client sees the transfer break off.
  server.serve(six.path(),
               Reply{.body = six.zip.substr(0, half), .announcedLength = six.zip.size()});
  TestPackage plain = six;
  // Without the delta the install takes the plain download. The release has changed, so its
  // manifest is signed anew, while the package hash that names the partial file stays the same.
  plain.release.delta.reset();
  plain.manifest = testing::signedManifest(plain.release);
  EXPECT_THAT(install(plain.manifest), ::testing::Not("installed"));
  EXPECT_EQ(fs::file_size(root / ".partial" / (*six.release.sha256 + ".zip")), half);
  EXPECT_FALSE(fs::exists(root / "active.json"));

  server.serve(six.path(), Reply{.body = six.zip});
  // The count includes the first attempt, so it is subtracted below. For a zip of 1001 bytes the
  // first attempt sends 500 and the second must send 501; starting over would send 1001.
  const std::uint64_t before = server.bytesSent(six.path());
  ASSERT_EQ(install(plain.manifest), "installed");
  expectActive(plain);
  EXPECT_EQ(server.bytesSent(six.path()) - before, six.zip.size() - half);
  EXPECT_FALSE(fs::exists(root / ".partial"));
}

}  // namespace
}  // namespace brisvale
