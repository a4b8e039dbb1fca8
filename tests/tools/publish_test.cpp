#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include "manifest/verify.hpp"
#include "package/chunk_index.hpp"
#include "package/code_seal.hpp"
#include "package/file_hash.hpp"
#include "package/tool_runner.hpp"
#include "package/zip_check.hpp"
#include "publish/pack.hpp"
#include "support/archives.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::lastLine;
using testing::runProgram;
using testing::sampleRelease;
using testing::TemporaryFolder;

const fs::path kTool = BRISVALE_PUBLISH;

class PublishToolTest : public ::testing::Test {
 protected:
  testing::ProgramResult publish(const std::vector<std::string>& arguments) {
    return runProgram(kTool, arguments);
  }

  // Makes a key pair with the tool itself.
  void makeKeys() {
    auto result = publish({"keygen", priv(), pub()});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }

  std::string priv() const { return (folder / "release.key").string(); }
  std::string pub() const { return (folder / "release.pub").string(); }

  TemporaryFolder folder;
};

TEST_F(PublishToolTest, KeygenWritesAPrivateKeyOnlyTheOwnerCanReadAndNeverOverwrites) {
  makeKeys();
  struct stat info {};
  ASSERT_EQ(::stat(priv().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string privatePem = testing::readFile(priv());
  EXPECT_NE(privatePem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(publicKeyOf(privatePem), testing::readFile(pub()));

  auto again = publish({"keygen", priv(), (folder / "other.pub").string()});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(testing::readFile(priv()), privatePem);
  EXPECT_FALSE(fs::exists(folder / "other.pub"));
  auto publicTaken = publish({"keygen", (folder / "new.key").string(), pub()});
  EXPECT_EQ(publicTaken.exitStatus, 1);
  EXPECT_FALSE(fs::exists(folder / "new.key"));
}

TEST_F(PublishToolTest, SignThenVerifyLikeTheLauncher) {
  makeKeys();
  Release release = sampleRelease(3);
  testing::writeFile(folder / "release.json", testing::payloadOf(release));

  auto signedOut = publish({"sign", "--private-key", priv(), (folder / "release.json").string()});
  ASSERT_EQ(signedOut.exitStatus, 0) << signedOut.err;
  auto toFile = publish({"sign", "--private-key", priv(), "-o", (folder / "m.json").string(),
                         (folder / "release.json").string()});
  ASSERT_EQ(toFile.exitStatus, 0) << toFile.err;
  EXPECT_TRUE(toFile.out.empty());

  Publisher publisher{testing::kTestHost, testing::readFile(pub()), {}};
  for (const std::string& document : {signedOut.out, testing::readFile(folder / "m.json")}) {
    EXPECT_EQ(verifiedRelease(document, publisher), release);
  }

  auto verified = publish({"verify", "--public-key", pub(), "--host", testing::kTestHost,
                           (folder / "m.json").string()});
  ASSERT_EQ(verified.exitStatus, 0) << verified.err;
  EXPECT_EQ(decodeRelease(verified.out), release);

  auto otherHost = publish(
      {"verify", "--public-key", pub(), "--host", "other.test", (folder / "m.json").string()});
  EXPECT_EQ(otherHost.exitStatus, 1);
  EXPECT_EQ(lastLine(otherHost.err), kContentInvalid);

  testing::writeFile(folder / "other.pub", testing::otherKeys().publicKeyPem);
  auto otherKey = publish({"verify", "--public-key", (folder / "other.pub").string(), "--host",
                           testing::kTestHost, (folder / "m.json").string()});
  EXPECT_EQ(otherKey.exitStatus, 1);
  EXPECT_EQ(lastLine(otherKey.err), kSignatureInvalid);
}

TEST_F(PublishToolTest, SignRefusesWhatTheLauncherWouldRefuse) {
  makeKeys();
  Release expired = sampleRelease();
  expired.expires_at = testing::expiryIn(std::chrono::seconds(-60));
  Release badUrl = sampleRelease();
  badUrl.url = std::string("https://") + testing::kTestHost + "/elsewhere/a.zip";
  struct Case {
    std::string payload;
    std::string message;
  };
  for (const Case& c : {Case{testing::payloadOf(expired), kIncompatible},
                        Case{testing::payloadOf(badUrl), kContentInvalid}}) {
    testing::writeFile(folder / "release.json", c.payload);
    auto result = publish({"sign", "--private-key", priv(), "-o", (folder / "m.json").string(),
                           (folder / "release.json").string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lastLine(result.err), c.message);
    EXPECT_FALSE(fs::exists(folder / "m.json"));
  }
  testing::writeFile(folder / "release.json", R"({"schema":1})");
  auto notRelease = publish({"sign", "--private-key", priv(), (folder / "release.json").string()});
  EXPECT_EQ(notRelease.exitStatus, 1);
  EXPECT_NE(lastLine(notRelease.err).find("[json.exception."), std::string::npos);
}

TEST_F(PublishToolTest, VerifyStoredAcceptsAnExpiredManifest) {
  makeKeys();
  Release expired = sampleRelease();
  expired.expires_at = "2020-01-01T00:00:00.000Z";
  testing::writeFile(folder / "m.json",
                     signedDocument(testing::payloadOf(expired), testing::readFile(priv())));
  std::vector<std::string> arguments{"verify", "--public-key",     pub(),
                                     "--host", testing::kTestHost, (folder / "m.json").string()};
  auto fresh = publish(arguments);
  EXPECT_EQ(fresh.exitStatus, 1);
  EXPECT_EQ(lastLine(fresh.err), kIncompatible);
  arguments.insert(arguments.begin() + 1, "--stored");
  auto stored = publish(arguments);
  EXPECT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_EQ(decodeRelease(stored.out), expired);
}

TEST_F(PublishToolTest, CheckPrintsWhatTheReleaseNamesThePackageBy) {
  const std::string content(5000, 'x');
  testing::writeZip(
      folder / "build-5.zip",
      {testing::zipFolder("NewGame.app/"), testing::zipFolder("NewGame.app/Contents/"),
       testing::zipFile("NewGame.app/Contents/Info.plist", content)});
  std::string package = testing::readFile(folder / "build-5.zip");
  unsigned char digest[32];
  ASSERT_EQ(EVP_Digest(package.data(), package.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned char byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }

  auto result = publish({"check", (folder / "build-5.zip").string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "bytes: " + std::to_string(package.size()) + "\nsha256: " + hex + "\nentries: 3\n");
}

TEST_F(PublishToolTest, CheckRefusesWhatTheLauncherWouldRefuse) {
  testing::writeZip(folder / "link.zip",
                    {testing::zipFile("NewGame.app/a"), testing::zipSymlink("NewGame.app/b", "a")});
  testing::writeZip(folder / "case.zip",
                    {testing::zipFile("NewGame.app/a"), testing::zipFile("NewGame.app/A")});
  testing::writeFile(folder / "text.zip", "not an archive");
  auto refused = [&](const std::string& package) {
    auto result = publish({"check", (folder / package).string()});
    EXPECT_EQ(result.exitStatus, 1) << package;
    EXPECT_TRUE(result.out.empty()) << package;
    return result.err;
  };
  EXPECT_EQ(lastLine(refused("link.zip")), kSymbolicLink);
  EXPECT_EQ(lastLine(refused("case.zip")), kUnsafePath);
  // A tool's failure is several lines: the whole of it is what is printed.
  EXPECT_THAT(refused("text.zip"),
              ::testing::StartsWith(kCheckFailed + ("[" + (folder / "text.zip").string() +
                                                    "]\n  End-of-central-directory")));
  EXPECT_THAT(lastLine(refused("missing.zip")),
              ::testing::AllOf(::testing::StartsWith("filesystem error: "),
                               ::testing::HasSubstr("No such file or directory")));
}

TEST_F(PublishToolTest, HelpAndUsageErrors) {
  for (std::vector<std::string> help : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {"keygen", "--help"},
                                                                             {"sign", "--help"},
                                                                             {"verify", "--help"},
                                                                             {"check", "--help"}}) {
    auto result = publish(help);
    EXPECT_EQ(result.exitStatus, 0) << help[0];
    EXPECT_NE(result.out.find("Usage:"), std::string::npos);
  }
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"keygen", "one"},
                                             {"sign", "release.json"},
                                             {"verify", "--host", "h", "m.json"},
                                             {"verify", "--bogus"},
                                             {"check"},
                                             {"check", "a.zip", "b.zip"}}) {
    EXPECT_EQ(publish(wrong).exitStatus, 2);
  }
}

}  // namespace
}  // namespace brisvale

namespace brisvale {
namespace {

// The publisher's whole workflow on a game bundle, each step's output checked the way the
// launcher checks it.
class PublishWorkflowTest : public PublishToolTest {
 protected:
  void SetUp() override {
    makeKeys();
    ASSERT_EQ(publish({"keygen", codeKey(), codePub()}).exitStatus, 0);
    app = testing::makeBundle(folder / "game");
  }
  std::string codeKey() const { return (folder / "code.key").string(); }
  std::string codePub() const { return (folder / "code.pub").string(); }
  std::string zip() const { return (folder / "build-1.zip").string(); }
  std::vector<std::string> manifestArguments(const std::string& url) const {
    return {"manifest",
            "--package",
            zip(),
            "--build",
            "1",
            "--version",
            "1.0",
            "--notes",
            "第一版",
            "--expires",
            testing::expiryIn(std::chrono::hours(1)),
            "--url",
            url,
            "--private-key",
            priv(),
            "-o",
            (folder / "m.json").string()};
  }

  fs::path app;
};

TEST_F(PublishWorkflowTest, SealPackManifestPublishGiveWhatTheLauncherAccepts) {
  ASSERT_EQ(publish({"seal", "--private-key", codeKey(), app.string()}).exitStatus, 0);
  auto packed = publish({"pack", "--public-key", codePub(), app.string(), zip()});
  ASSERT_EQ(packed.exitStatus, 0) << packed.err;
  const std::string url =
      std::string("https://") + testing::kTestHost + "/releases/packages/build-1.zip";
  auto made = publish(manifestArguments(url));
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  Publisher publisher{
      testing::kTestHost, testing::readFile(pub()), {}, testing::readFile(codePub())};
  Release release = verifiedRelease(testing::readFile(folder / "m.json"), publisher);
  EXPECT_EQ(release.sha256, fileHash(zip()));
  EXPECT_EQ(release.bytes, static_cast<std::int64_t>(fs::file_size(zip())));
  EXPECT_EQ(release.unpacked_bytes,
            static_cast<std::int64_t>(fs::file_size(app / "Contents/Info.plist") +
                                      fs::file_size(app / "Contents/MacOS/NewGame") +
                                      fs::file_size(app / "Contents/Resources/maps/harbour.map") +
                                      fs::file_size(app / kSealPath)));
  EXPECT_EQ(release.notes, "第一版");

  auto published = publish({"publish", "--manifest", (folder / "m.json").string(), "--package",
                            zip(), (folder / "www").string()});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  EXPECT_EQ(testing::readFile(folder / "www/releases/preview/macos-arm64.json"),
            testing::readFile(folder / "m.json"));
  EXPECT_EQ(testing::readFile(folder / "www/releases/packages/build-1.zip"),
            testing::readFile(zip()));
  // Nothing half-written is left beside them.
  for (const auto& entry : fs::recursive_directory_iterator(folder / "www")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(PublishWorkflowTest, DeltaIndexIsWrittenNamedAndPublishedBeforeTheManifest) {
  ASSERT_EQ(publish({"seal", "--private-key", codeKey(), app.string()}).exitStatus, 0);
  ASSERT_EQ(publish({"pack", "--public-key", codePub(), app.string(), zip()}).exitStatus, 0);
  std::vector<std::string> arguments = manifestArguments(
      std::string("https://") + testing::kTestHost + "/releases/packages/build-1.zip");
  arguments.push_back("--delta");
  auto made = publish(arguments);
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  const fs::path index = zip() + ".cidx";
  Publisher publisher{testing::kTestHost, testing::readFile(pub()), {}, {}};
  const Release release = verifiedRelease(testing::readFile(folder / "m.json"), publisher);
  ASSERT_TRUE(release.delta);
  EXPECT_EQ(release.delta->bytes, static_cast<std::int64_t>(fs::file_size(index)));
  EXPECT_EQ(release.delta->sha256, fileHash(index));
  const ChunkIndex decoded = decodeChunkIndex(testing::readFile(index));
  EXPECT_EQ(hexOf(decoded.packageHash), release.sha256);
  EXPECT_EQ(decoded.chunker.avg, release.delta->chunk_avg);

  auto published = publish({"publish", "--manifest", (folder / "m.json").string(), "--package",
                            zip(), (folder / "www").string()});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  EXPECT_EQ(testing::readFile(folder / "www/releases/packages/build-1.zip.cidx"),
            testing::readFile(index));
  EXPECT_THAT(
      published.out,
      ::testing::EndsWith("build-1.zip.cidx\n" +
                          (folder / "www/releases/preview/macos-arm64.json").string() + "\n"));

  // An index that is not the one the manifest names is not published, nor the manifest.
  fs::remove_all(folder / "www");
  testing::writeFile(index, "another index");
  auto stale = publish({"publish", "--manifest", (folder / "m.json").string(), "--package", zip(),
                        (folder / "www").string()});
  EXPECT_EQ(stale.exitStatus, 1);
  EXPECT_THAT(lastLine(stale.err), ::testing::HasSubstr("names a chunk index"));
  EXPECT_FALSE(fs::exists(folder / "www/releases/preview/macos-arm64.json"));
}

TEST_F(PublishWorkflowTest, DeltaWarnsOfDeflatedMembersThatDoNotCompress) {
  // A package from another packer, which deflates everything.
  std::string noise(200'000, '\0');
  std::uint64_t state = 7;
  for (char& c : noise) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(state >> 56);
  }
  zip_t* archive = openZip(zip(), ZIP_CREATE | ZIP_EXCL);
  ASSERT_GE(zip_dir_add(archive, "NewGame.app/", 0), 0);
  zip_source_t* source = zip_source_buffer(archive, noise.data(), noise.size(), 0);
  ASSERT_GE(zip_file_add(archive, "NewGame.app/texture.bin", source, 0), 0);
  ASSERT_EQ(zip_close(archive), 0);

  std::vector<std::string> arguments = manifestArguments(
      std::string("https://") + testing::kTestHost + "/releases/packages/build-1.zip");
  arguments.push_back("--delta");
  auto made = publish(arguments);
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_THAT(made.err, ::testing::HasSubstr("warning: NewGame.app/texture.bin is deflated but "
                                             "barely compresses"));
  EXPECT_TRUE(fs::exists(zip() + ".cidx"));
}

TEST_F(PublishWorkflowTest, EachStepRefusesWhatTheLauncherWouldRefuse) {
  // Not sealed, or sealed by another key.
  auto unsealed = publish({"pack", "--public-key", codePub(), app.string(), zip()});
  EXPECT_EQ(unsealed.exitStatus, 1);
  EXPECT_EQ(lastLine(unsealed.err).rfind("安装校验失败：", 0), 0u) << unsealed.err;
  ASSERT_EQ(publish({"seal", "--private-key", priv(), app.string()}).exitStatus, 0);
  auto otherKey = publish({"pack", "--public-key", codePub(), app.string(), zip()});
  EXPECT_EQ(lastLine(otherKey.err),
            "安装校验失败：Contents/_CodeSignature/CodeResources: code seal signature invalid");
  EXPECT_FALSE(fs::exists(zip()));

  ASSERT_EQ(publish({"seal", "--private-key", codeKey(), app.string()}).exitStatus, 0);
  ASSERT_EQ(publish({"pack", "--public-key", codePub(), app.string(), zip()}).exitStatus, 0);
  auto badUrl = publish(
      manifestArguments(std::string("https://") + testing::kTestHost + "/downloads/build-1.zip"));
  EXPECT_EQ(badUrl.exitStatus, 1);
  EXPECT_EQ(lastLine(badUrl.err), kContentInvalid);
  EXPECT_FALSE(fs::exists(folder / "m.json"));

  ASSERT_EQ(publish(manifestArguments(std::string("https://") + testing::kTestHost +
                                      "/releases/packages/build-1.zip"))
                .exitStatus,
            0);
  testing::writeFile(folder / "other.zip", "not the package");
  auto mismatch = publish({"publish", "--manifest", (folder / "m.json").string(), "--package",
                           (folder / "other.zip").string(), (folder / "www").string()});
  EXPECT_EQ(mismatch.exitStatus, 1);
  EXPECT_FALSE(fs::exists(folder / "www/releases/preview/macos-arm64.json"));
}

}  // namespace
}  // namespace brisvale
