#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zip.h>

#include "archive/tool_runner.hpp"
#include "archive/zip_check.hpp"
#include "chunks/chunk_index.hpp"
#include "hash/file_hash.hpp"
#include "hash/sha256.hpp"
#include "manifest/internet_date.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "publish/pack.hpp"
#include "seal/code_seal.hpp"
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
  EXPECT_EQ(lastLine(otherHost.err), failureMessage(FailureKind::contentInvalid));

  testing::writeFile(folder / "other.pub", testing::otherKeys().publicKeyPem);
  auto otherKey = publish({"verify", "--public-key", (folder / "other.pub").string(), "--host",
                           testing::kTestHost, (folder / "m.json").string()});
  EXPECT_EQ(otherKey.exitStatus, 1);
  EXPECT_EQ(lastLine(otherKey.err), failureMessage(FailureKind::signatureInvalid));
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
  for (const Case& c :
       {Case{testing::payloadOf(expired), failureMessage(FailureKind::incompatible)},
        Case{testing::payloadOf(badUrl), failureMessage(FailureKind::contentInvalid)}}) {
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
  EXPECT_EQ(lastLine(fresh.err), failureMessage(FailureKind::incompatible));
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
  auto refused = [&](const std::string& package) {
    auto result = publish({"check", (folder / package).string()});
    EXPECT_EQ(result.exitStatus, 1) << package;
    EXPECT_TRUE(result.out.empty()) << package;
    return result.err;
  };
  EXPECT_EQ(lastLine(refused("link.zip")), failureMessage(FailureKind::symbolicLink));
  EXPECT_EQ(lastLine(refused("case.zip")), failureMessage(FailureKind::unsafePath));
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
  static std::string urlOf(const std::string& name) {
    return std::string("https://") + testing::kTestHost + "/releases/packages/" + name;
  }
  // The manifest of the package zip(), with `expiry` and any further options.
  std::vector<std::string> manifestArguments(const std::string& url, std::int64_t build = 1,
                                             std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments{"manifest",
                                       "--package",
                                       zip(),
                                       "--build",
                                       std::to_string(build),
                                       "--version",
                                       std::to_string(build) + ".0",
                                       "--notes",
                                       "第一版",
                                       "--url",
                                       url,
                                       "--private-key",
                                       priv()};
    if (more.empty()) {
      more = {"--expires", testing::expiryIn(std::chrono::hours(1)), "-o",
              (folder / "m.json").string()};
    }
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }
  void sealAndPack() {
    ASSERT_EQ(publish({"seal", "--private-key", codeKey(), app.string()}).exitStatus, 0);
    auto packed = publish({"pack", "--public-key", codePub(), app.string(), zip()});
    ASSERT_EQ(packed.exitStatus, 0) << packed.err;
  }

  fs::path app;
};

TEST_F(PublishWorkflowTest, KeygenSealPackManifestPublishVerifyGiveWhatTheLauncherAccepts) {
  sealAndPack();
  // The name percent-encoded, as a publisher may copy it from a browser: the server serves
  // the decoded name, so that is the file written.
  auto made = publish(manifestArguments(
      urlOf("build%2D1.zip"), 1,
      {"--expires-in", "30d", "--host", testing::kTestHost, "-o", (folder / "m.json").string()}));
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
  // 30 days from now, give or take the time the test takes.
  auto expiry = parseInternetDate(release.expires_at);
  ASSERT_TRUE(expiry);
  EXPECT_NEAR(std::chrono::duration<double>(*expiry - std::chrono::system_clock::now()).count(),
              30 * 86400.0, 60.0);

  auto published = publish({"publish", "--manifest", (folder / "m.json").string(), "--package",
                            zip(), "--host", testing::kTestHost, (folder / "www").string()});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  const fs::path served = folder / "www/releases/preview/macos-arm64.json";
  EXPECT_EQ(testing::readFile(served), testing::readFile(folder / "m.json"));
  EXPECT_EQ(testing::readFile(folder / "www/releases/packages/build-1.zip"),
            testing::readFile(zip()));
  // Nothing half-written is left beside them.
  for (const auto& entry : fs::recursive_directory_iterator(folder / "www")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  auto verified =
      publish({"verify", "--public-key", pub(), "--host", testing::kTestHost, served.string()});
  ASSERT_EQ(verified.exitStatus, 0) << verified.err;
  EXPECT_EQ(decodeRelease(verified.out), release);
}

// With the release public key, publish refuses a manifest another key signed before it
// writes anything, naming the rule; without it, it publishes and says the signature went
// unchecked.
TEST_F(PublishWorkflowTest, PublishChecksTheSignatureWithTheReleaseKeyItIsGiven) {
  sealAndPack();
  ASSERT_EQ(publish(manifestArguments(urlOf("build-1.zip"))).exitStatus, 0);
  const std::string other = (folder / "other.pub").string();
  ASSERT_EQ(publish({"keygen", (folder / "other.key").string(), other}).exitStatus, 0);
  const std::string www = (folder / "www").string();
  auto publishWith = [&](std::vector<std::string> key) {
    std::vector<std::string> arguments{"publish", "--manifest", (folder / "m.json").string(),
                                       "--package", zip()};
    arguments.insert(arguments.end(), key.begin(), key.end());
    arguments.push_back(www);
    return publish(arguments);
  };

  auto refused = publishWith({"--public-key", other});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.err,
              ::testing::HasSubstr("the signature does not verify with the public key"));
  EXPECT_FALSE(fs::exists(www)) << "nothing is written for a manifest the launcher refuses";

  auto unchecked = publishWith({});
  ASSERT_EQ(unchecked.exitStatus, 0) << unchecked.err;
  EXPECT_THAT(unchecked.err, ::testing::HasSubstr("signature was not checked"));

  auto checked = publishWith({"--public-key", pub()});
  ASSERT_EQ(checked.exitStatus, 0) << checked.err;
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(testing::readFile(folder / "www/releases/preview/macos-arm64.json"),
            testing::readFile(folder / "m.json"));
}

// After a key rotation the manifest is signed with a new release key that a root key
// certified: with the root keys publish checks it as a launcher built with them does (the
// chain), and without them, with the launcher's release key alone, it is refused.
TEST_F(PublishWorkflowTest, PublishWithRootKeysChecksTheCertificateChain) {
  sealAndPack();
  const auto at = [&](const std::string& name) { return (folder / name).string(); };
  for (const char* root : {"root", "other-root"}) {
    ASSERT_EQ(publish({"keygen", "--root", at(std::string(root) + ".key"),
                       at(std::string(root) + ".pub")})
                  .exitStatus,
              0);
  }
  ASSERT_EQ(publish({"keygen", at("new.key"), at("new.pub")}).exitStatus, 0);
  ASSERT_EQ(publish({"certify", "--root-key", at("root.key"), "--public-key", at("new.pub"),
                     "--epoch", "2", "--expires-in", "30", "--out", at("new.cert")})
                .exitStatus,
            0);
  // m.json: signed with the launcher's release key, no certificate; rotated.json: signed
  // with the new key, its certificate embedded.
  ASSERT_EQ(publish(manifestArguments(urlOf("build-1.zip"))).exitStatus, 0);
  std::vector<std::string> rotated =
      manifestArguments(urlOf("build-1.zip"), 1,
                        {"--expires", testing::expiryIn(std::chrono::hours(1)), "--certificate",
                         at("new.cert"), "-o", at("rotated.json")});
  *std::find(rotated.begin(), rotated.end(), priv()) = at("new.key");
  ASSERT_EQ(publish(rotated).exitStatus, 0);

  const std::string www = at("www");
  const std::string served = at("www/releases/preview/macos-arm64.json");
  struct Case {
    const char* manifest;
    std::vector<std::string> keys;
    std::string refusal;  // a part of standard error; empty: published
  };
  const std::vector<Case> cases{
      {"rotated.json",
       {"--public-key", pub()},
       "the signature does not verify with the public key"},
      {"rotated.json",
       {"--public-key", pub(), "--root-public-keys", at("other-root.pub")},
       "the certificate's signature does not verify with the root key"},
      {"rotated.json", {"--public-key", pub(), "--root-public-keys", at("root.pub")}, ""},
      // A launcher with root keys still takes an uncertified manifest with its own key.
      {"m.json", {"--public-key", pub(), "--root-public-keys", at("root.pub")}, ""},
      {"m.json",
       {"--public-key", at("new.pub"), "--root-public-keys", at("root.pub")},
       "the signature does not verify with the public key"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.manifest) + " " + test.keys.back());
    fs::remove_all(www);
    std::vector<std::string> arguments{"publish", "--manifest", at(test.manifest), "--package",
                                       zip()};
    arguments.insert(arguments.end(), test.keys.begin(), test.keys.end());
    arguments.push_back(www);
    auto result = publish(arguments);
    if (test.refusal.empty()) {
      ASSERT_EQ(result.exitStatus, 0) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(testing::readFile(served), testing::readFile(at(test.manifest)));
    } else {
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_THAT(result.err, ::testing::HasSubstr(test.refusal));
      EXPECT_EQ(testing::lastLine(result.err), "发布签名无效，已停止更新。");
      EXPECT_FALSE(fs::exists(www)) << "nothing is written for a manifest the launcher refuses";
    }
  }

  // The root keys alone are not a launcher's keys: every launcher has its release key too.
  auto alone = publish({"publish", "--manifest", at("rotated.json"), "--package", zip(),
                        "--root-public-keys", at("root.pub"), www});
  EXPECT_EQ(alone.exitStatus, 2);
  EXPECT_THAT(alone.err, ::testing::HasSubstr("--public-key"));
}

TEST_F(PublishWorkflowTest, DeltaIndexIsWrittenNamedAndPublishedBeforeTheManifest) {
  ASSERT_EQ(publish({"seal", "--private-key", codeKey(), app.string()}).exitStatus, 0);
  ASSERT_EQ(publish({"pack", "--public-key", codePub(), app.string(), zip()}).exitStatus, 0);
  std::vector<std::string> arguments = manifestArguments(
      std::string("https://") + testing::kTestHost + "/releases/packages/build-1.zip");
  arguments.emplace_back("--delta");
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
  // The game program the manifest asks for, executable for its owner.
  static constexpr char kProgram[] = "#!/bin/sh\n";
  zip_source_t* program = zip_source_buffer(archive, kProgram, sizeof kProgram - 1, 0);
  zip_int64_t index = zip_file_add(archive, "NewGame.app/Contents/MacOS/NewGame", program, 0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, (0100755u << 16)),
            0);
  ASSERT_EQ(zip_close(archive), 0);

  std::vector<std::string> arguments = manifestArguments(
      std::string("https://") + testing::kTestHost + "/releases/packages/build-1.zip");
  arguments.emplace_back("--delta");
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

  sealAndPack();
  auto badUrl = publish(
      manifestArguments(std::string("https://") + testing::kTestHost + "/downloads/build-1.zip"));
  EXPECT_EQ(badUrl.exitStatus, 1);
  EXPECT_EQ(lastLine(badUrl.err), failureMessage(FailureKind::contentInvalid));
  EXPECT_FALSE(fs::exists(folder / "m.json"));

  ASSERT_EQ(publish(manifestArguments(urlOf("build-1.zip"))).exitStatus, 0);
  testing::writeFile(folder / "other.zip", "not the package");
  auto mismatch = publish({"publish", "--manifest", (folder / "m.json").string(), "--package",
                           (folder / "other.zip").string(), (folder / "www").string()});
  EXPECT_EQ(mismatch.exitStatus, 1);
  // Refused before anything was written: not even a folder of the web root was made.
  EXPECT_FALSE(fs::exists(folder / "www"));
}

std::string pemOf(EVP_PKEY* key, bool publicHalf, const char* passphrase = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (publicHalf) {
    PEM_write_bio_PUBKEY(bio, key);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, passphrase ? EVP_aes_256_cbc() : nullptr, nullptr, 0,
                                  nullptr, const_cast<char*>(passphrase));
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Every wrong usage a publisher is likely to make, each answered with a line that names the
// problem. Where the launcher would refuse the manifest too, the player's sentence it would
// show follows as the last line.
class PublishWrongUsageTest : public PublishWorkflowTest {
 protected:
  void SetUp() override {
    PublishWorkflowTest::SetUp();
    sealAndPack();
    testing::writeFile(at("rsa.pub"), pemOf(EVP_RSA_gen(2048), true));
    testing::writeFile(at("p384.pub"), pemOf(EVP_EC_gen("secp384r1"), true));
    testing::writeFile(at("encrypted.key"), pemOf(EVP_EC_gen("prime256v1"), false, "secret"));
    fs::create_directory(at("folder"));
    testing::writeFile(at("text.zip"), "not an archive");
    testing::writeFile(at("release.json"), testing::payloadOf(testing::sampleRelease()));
    Release expired = testing::sampleRelease();
    expired.expires_at = "2020-01-01T00:00:00.000Z";
    testing::writeFile(at("expired.json"), testing::payloadOf(expired));

    // A bundle whose game program lost its executable bit, and one without it at all.
    testing::makeBundle(at("noexec"));
    fs::permissions(at("noexec/NewGame.app/Contents/MacOS/NewGame"), fs::perms(0644));
    testing::makeBundle(at("nogame"));
    fs::remove(at("nogame/NewGame.app/Contents/MacOS/NewGame"));
    testing::writeZip(at("nogame.zip"), {testing::zipFolder("NewGame.app/"),
                                         testing::zipFile("NewGame.app/Contents/Info.plist")});
    testing::writeZip(at("noexec.zip"),
                      {testing::zipFile("NewGame.app/Contents/MacOS/NewGame", "#!/bin/sh\n")});

    // Build 2 is published; build 1's manifest is at hand.
    ASSERT_EQ(publish(manifestArguments(urlOf("build-1.zip"), 1)).exitStatus, 0);
    fs::rename(at("m.json"), at("m1.json"));
    ASSERT_EQ(publish(manifestArguments(urlOf("build-2.zip"), 2)).exitStatus, 0);
    ASSERT_EQ(
        publish({"publish", "--manifest", at("m.json"), "--package", zip(), at("www")}).exitStatus,
        0);
  }
  std::string at(const std::string& name) const { return (folder / name).string(); }
};

TEST_F(PublishWrongUsageTest, EachIsAnsweredWithALineNamingTheProblem) {
  struct Case {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string line;      // the line naming the problem
    std::string sentence;  // when the launcher would refuse too: its sentence, the last line
  };
  const std::string usage = "Run with --help for more information.";
  const std::string host = testing::kTestHost;
  auto manifest = [&](const std::string& package, std::vector<std::string> more,
                      const std::string& build = "1") {
    std::vector<std::string> arguments{"manifest", "--package",     package, "--build",
                                       build,      "--version",     "1.0",   "--notes",
                                       "n",        "--private-key", priv()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  const std::vector<std::string> good = {"--url", urlOf("a.zip"), "--expires-in", "1d"};
  const std::string gameProgram = "NewGame.app/Contents/MacOS/NewGame";
  const std::string p256Only = "; the launcher accepts only ECDSA P-256 (prime256v1) keys";

  const std::vector<Case> cases = {
      {{"frobnicate"},
       2,
       "brisvale-publish: frobnicate is not a command; the commands are keygen, certify, sign, "
       "verify, check, seal, pack, manifest, publish",
       usage},
      {{"keygen", at("missing/new.key"), at("missing/new.pub")},
       1,
       "cannot write " + at("missing/new.key") + ": there is no folder " + at("missing"),
       ""},
      {{"keygen", at("folder"), at("new.pub")},
       1,
       at("folder") + " is a folder: give the name of a file to write",
       ""},
      // sign: the wrong files.
      {{"sign", "--private-key", pub(), at("release.json")},
       1,
       pub() + " holds a public key; this needs the private key (keygen wrote it beside the "
               "public one)",
       ""},
      {{"sign", "--private-key", at("encrypted.key"), at("release.json")},
       1,
       at("encrypted.key") +
           " holds an encrypted private key, and brisvale-publish never asks for a passphrase: "
           "give it the key unencrypted, as keygen writes it",
       ""},
      {{"sign", "--private-key", at("folder"), at("release.json")},
       1,
       at("folder") + " is a folder, not a file",
       ""},
      {{"sign", "--private-key", priv(), at("m1.json")},
       1,
       at("m1.json") + " is a signed manifest already; sign takes the release JSON (verify "
                       "prints the release a manifest carries)",
       ""},
      {{"sign", "--private-key", priv(), zip()},
       1,
       zip() + " is a zip archive, not a release JSON",
       ""},
      {{"sign", "--private-key", priv(), at("expired.json")},
       1,
       "expires_at 2020-01-01T00:00:00.000Z is in the past",
       failureMessage(FailureKind::incompatible)},
      {{"sign", "--private-key", priv(), "--host", "cdn.example.com", at("release.json")},
       1,
       "url host " + host + " is not the launcher's host cdn.example.com",
       failureMessage(FailureKind::contentInvalid)},
      // verify: keys of the wrong kind, a zip, another host, another key.
      {{"verify", "--public-key", at("rsa.pub"), "--host", host, at("m1.json")},
       1,
       at("rsa.pub") + " holds a public key of type RSA" + p256Only,
       ""},
      {{"verify", "--public-key", at("p384.pub"), "--host", host, at("m1.json")},
       1,
       at("p384.pub") + " holds a public key of type EC secp384r1" + p256Only,
       ""},
      {{"verify", "--public-key", priv(), "--host", host, at("m1.json")},
       1,
       priv() + " holds a private key; this needs the public key (keygen wrote it beside the "
                "private one)",
       ""},
      {{"verify", "--public-key", pub(), "--host", host, zip()},
       1,
       zip() + " is a zip archive, not a manifest document",
       ""},
      {{"verify", "--public-key", pub(), "--host", "other.test", at("m1.json")},
       1,
       "url host " + host + " is not the launcher's host other.test",
       failureMessage(FailureKind::contentInvalid)},
      {{"verify", "--public-key", codePub(), "--host", host, at("m1.json")},
       1,
       "the signature does not verify with the public key (SHA-256 fingerprint " +
           publicKeyFingerprint(testing::readFile(codePub())) +
           "): another key signed it, or the payload was changed",
       failureMessage(FailureKind::signatureInvalid)},
      // seal and pack: the bundle the launcher would unpack and start.
      {{"seal", "--private-key", codeKey(), at("game")},
       1,
       "cannot seal " + at("game") + ": the bundle folder must be named NewGame.app",
       ""},
      {{"pack", "--public-key", codePub(), at("noexec/NewGame.app"), at("out.zip")},
       1,
       at("noexec/NewGame.app/Contents/MacOS/NewGame") +
           " is not executable (mode 0644): the launcher starts it as the game program",
       ""},
      {{"pack", "--public-key", codePub(), at("nogame/NewGame.app"), at("out.zip")},
       1,
       at("nogame/NewGame.app") +
           " has no Contents/MacOS/NewGame, the game program the launcher starts",
       ""},
      {{"pack", "--public-key", codeKey(), app.string(), at("out.zip")},
       1,
       codeKey() + " holds a private key; this needs the public key (keygen wrote it beside the "
                   "private one)",
       ""},
      // manifest: the package, then each of the launcher's rules the options can break.
      {manifest(at("nogame.zip"), good), 1,
       at("nogame.zip") + " holds no " + gameProgram + ", the game program the launcher starts",
       ""},
      {manifest(at("noexec.zip"), good), 1,
       gameProgram + " in " + at("noexec.zip") +
           " is not executable (mode 0644): the launcher starts it as the game program",
       ""},
      {manifest(at("text.zip"), good), 1, at("text.zip") + " is not a zip archive", ""},
      {manifest(zip(), {"--url", urlOf("a.zip"), "--expires", "2020-01-01T00:00:00.000Z"}), 1,
       "expires_at 2020-01-01T00:00:00.000Z is in the past",
       failureMessage(FailureKind::incompatible)},
      {manifest(zip(), {"--url", urlOf("a.zip"), "--expires", "2099-12-31T00:00:00Z"}), 1,
       "expires_at 2099-12-31T00:00:00Z must carry milliseconds and a zone, e.g. "
       "2026-12-31T00:00:00.000Z",
       failureMessage(FailureKind::incompatible)},
      {manifest(zip(), good, "-1"), 1, "build -1 must be 0 or greater",
       failureMessage(FailureKind::incompatible)},
      {manifest(zip(), {"--url", "https://cdn.brisvale.tset/releases/packages/a.zip", "--host",
                        host, "--expires-in", "1d"}),
       1, "url host cdn.brisvale.tset is not the launcher's host " + host,
       failureMessage(FailureKind::contentInvalid)},
      {manifest(zip(), {"--url", urlOf("a.zip"), "--expires-in", "0d"}), 2,
       "--expires-in: 0d is not a duration: give a whole number above 0 and d, h or m, e.g. "
       "30d, 12h or 90m",
       usage},
      {manifest(zip(), {"--url", urlOf("a.zip")}), 2,
       "Exactly 1 option from [--expires,--expires-in] is required", usage},
      // publish: a lower build, another host, the wrong files.
      {{"publish", "--manifest", at("m1.json"), "--package", zip(), at("www")},
       1,
       at("www/releases/preview/macos-arm64.json") +
           " publishes build 2 (2.0) now; every launcher that has installed it would refuse "
           "build 1 as a downgrade (--allow-lower-build publishes it all the same)",
       ""},
      {{"publish", "--manifest", at("m1.json"), "--package", zip(), "--host", "cdn.example.com",
        at("www")},
       1,
       "url host " + host + " is not the launcher's host cdn.example.com",
       failureMessage(FailureKind::contentInvalid)},
      {{"publish", "--manifest", at("release.json"), at("www")},
       1,
       at("release.json") + " is a release JSON, not a signed manifest: sign it first",
       ""},
      {{"publish", "--manifest", at("m.json"), "--package", at("text.zip"), at("www")},
       1,
       at("text.zip") + " is not the package the manifest names",
       ""},
      {{"check", at("text.zip")}, 1, at("text.zip") + " is not a zip archive", ""},
      {{"check", at("folder")}, 1, at("folder") + " is a folder, not a zip archive", ""},
  };
  const std::string publishedBefore =
      testing::readFile(at("www/releases/preview/macos-arm64.json"));
  for (const Case& c : cases) {
    const std::string what = c.arguments[0] + " " + c.line;
    auto result = publish(c.arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << what << "\n" << result.err;
    std::string err = result.err;
    if (!c.sentence.empty()) {
      EXPECT_EQ(lastLine(err), c.sentence) << what;
      err = err.substr(0, err.rfind(c.sentence));
    }
    EXPECT_EQ(lastLine(err), c.line) << what << "\n" << result.err;
  }
  EXPECT_EQ(testing::readFile(at("www/releases/preview/macos-arm64.json")), publishedBefore);
  EXPECT_FALSE(fs::exists(at("out.zip")));
  EXPECT_FALSE(fs::exists(at("missing")));

  // Said in so many words, the lower build is published.
  auto allowed = publish({"publish", "--manifest", at("m1.json"), "--package", zip(),
                          "--allow-lower-build", at("www")});
  EXPECT_EQ(allowed.exitStatus, 0) << allowed.err;
  EXPECT_EQ(testing::readFile(at("www/releases/preview/macos-arm64.json")),
            testing::readFile(at("m1.json")));
}

}  // namespace
}  // namespace brisvale

namespace brisvale {
namespace {

class RolloutToolTest : public PublishWorkflowTest {
 protected:
  static std::string candidateUrl(const std::string& name = "build-2.json") {
    return std::string("https://") + testing::kTestHost + "/releases/candidates/" + name;
  }
  std::string file(const char* name) const { return (folder / name).string(); }
  // Build `build`'s manifest of zip(), to `out`, with `more` options.
  testing::ProgramResult manifest(std::int64_t build, const std::string& out,
                                  std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--expires-in", "30d", "--host", testing::kTestHost, "-o", out});
    return publish(manifestArguments(urlOf("build-1.zip"), build, more));
  }
  std::vector<std::string> rollout(const std::string& candidate, const std::string& share,
                                   const std::string& url = candidateUrl()) const {
    return {"--candidate-manifest", candidate, "--candidate-url", url,
            "--rollout-id",         "spring",  "--share",         share};
  }
};

TEST_F(RolloutToolTest, ManifestNamesTheCandidateAndSaysTheShareItWrote) {
  sealAndPack();
  ASSERT_EQ(manifest(2, file("two.json")).exitStatus, 0);
  auto made = manifest(1, file("main.json"), rollout(file("two.json"), "0.1"));
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.out,
            "rollout spring: build 2 offered to 0.10 % of the installs (10 basis points)\n");
  const Publisher publisher{testing::kTestHost, testing::readFile(pub()), {}, {}};
  const Release main = verifiedRelease(testing::readFile(file("main.json")), publisher);
  const std::string two = testing::readFile(file("two.json"));
  EXPECT_EQ(main.candidate, (ReleaseCandidate{.url = candidateUrl(),
                                              .sha256 = hexOf(sha256Of(two)),
                                              .bytes = static_cast<std::int64_t>(two.size()),
                                              .rollout_id = "spring",
                                              .share = 10}));
  auto withdrawing = manifest(3, file("three.json"), {"--withdraw", "1", "--withdraw", "2"});
  ASSERT_EQ(withdrawing.exitStatus, 0) << withdrawing.err;
  EXPECT_EQ(verifiedRelease(testing::readFile(file("three.json")), publisher).withdrawn,
            (std::vector<std::int64_t>{1, 2}));
  // To standard output, the manifest alone goes there.
  auto toOut = publish(manifestArguments(urlOf("build-1.zip"), 1, [&] {
    std::vector<std::string> more{"--expires-in", "30d"};
    auto options = rollout(file("two.json"), "5");
    more.insert(more.end(), options.begin(), options.end());
    return more;
  }()));
  ASSERT_EQ(toOut.exitStatus, 0) << toOut.err;
  EXPECT_EQ(verifiedRelease(toOut.out, publisher).candidate->share, 500);
  EXPECT_THAT(toOut.err, ::testing::HasSubstr("offered to 5.00 % of the installs"));
}

TEST_F(RolloutToolTest, RefusalsNameTheRule) {
  sealAndPack();
  ASSERT_EQ(manifest(2, file("two.json")).exitStatus, 0);
  Release linux = verifiedRelease(testing::readFile(file("two.json")),
                                  {testing::kTestHost, testing::readFile(pub()), {}, {}});
  linux.platform = "linux-x86_64";
  testing::writeFile(
      file("linux.json"),
      testing::signedManifest(linux, {testing::readFile(priv()), testing::readFile(pub())}));
  struct Case {
    const char* what;
    std::int64_t build;
    std::vector<std::string> options;
    std::string line;
  };
  const std::string two = file("two.json");
  const Case cases[] = {
      {"not higher", 2, rollout(two, "5"),
       "candidate manifest " + two + ": build 2 must be higher than the main build 2"},
      {"another platform", 1, rollout(file("linux.json"), "5"),
       "candidate manifest " + file("linux.json") + ": platform linux-x86_64 must be macos-arm64"},
      {"not under the host", 1,
       rollout(two, "5", "https://cdn.elsewhere.test/releases/candidates/build-2.json"),
       "candidate url host cdn.elsewhere.test is not the launcher's host cdn.brisvale.test"},
      {"not in the candidates folder", 1,
       rollout(two, "5",
               std::string("https://") + testing::kTestHost + "/releases/packages/b.json"),
       "candidate url path /releases/packages/b.json must be /releases/candidates/NAME.json, NAME "
       "of ASCII letters, digits, \".\", \"_\" and \"-\""},
      {"share out of range", 1, rollout(two, "100.5"),
       "--share 100.5 must be a percentage from 0 to 100 with at most two decimals, e.g. 5, 0.1 "
       "or 12.25"},
      {"the main build withdrawn",
       1,
       {"--withdraw", "1"},
       "withdrawn build 1 is the main build: no launcher would install it; withdraw a build by "
       "offering another one"},
      {"the candidate's build withdrawn", 1,
       [&] {
         auto options = rollout(two, "5");
         options.insert(options.end(), {"--withdraw", "2"});
         return options;
       }(),
       "withdrawn build 2 is the candidate's build: drop the candidate to withdraw it"},
  };
  for (const Case& c : cases) {
    auto refused = manifest(c.build, file("refused.json"), c.options);
    EXPECT_EQ(refused.exitStatus, 1) << c.what;
    EXPECT_THAT(refused.err, ::testing::HasSubstr(c.line)) << c.what << ": " << refused.err;
    EXPECT_FALSE(fs::exists(file("refused.json"))) << c.what;
  }
  // The four rollout options go together.
  auto alone = manifest(1, file("refused.json"), {"--share", "5"});
  EXPECT_EQ(alone.exitStatus, 2) << alone.err;
}

TEST_F(RolloutToolTest, PublishPlacesTheCandidateBeforeTheMainManifestAndWarnsOfAStrandedOne) {
  sealAndPack();
  ASSERT_EQ(manifest(2, file("two.json")).exitStatus, 0);
  ASSERT_EQ(manifest(1, file("main.json"), rollout(file("two.json"), "5")).exitStatus, 0);
  ASSERT_EQ(manifest(1, file("plain.json")).exitStatus, 0);
  const std::string www = file("www");
  auto without = publish({"publish", "--manifest", file("main.json"), "--package", zip(), www});
  EXPECT_EQ(without.exitStatus, 1);
  EXPECT_THAT(lastLine(without.err), ::testing::HasSubstr("give it with --candidate-manifest"));
  auto wrong =
      publish({"publish", "--manifest", file("main.json"), "--package", zip(),
               "--candidate-manifest", file("plain.json"), "--candidate-package", zip(), www});
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_THAT(lastLine(wrong.err), ::testing::HasSubstr("is not the candidate manifest"));
  EXPECT_FALSE(fs::exists(www));

  auto published =
      publish({"publish", "--manifest", file("main.json"), "--package", zip(),
               "--candidate-manifest", file("two.json"), "--candidate-package", zip(), www});
  ASSERT_EQ(published.exitStatus, 0) << published.err;
  EXPECT_EQ(testing::readFile(www + "/releases/candidates/build-2.json"),
            testing::readFile(file("two.json")));
  EXPECT_THAT(published.out, ::testing::EndsWith(www + "/releases/candidates/build-2.json\n" + www +
                                                 "/releases/preview/macos-arm64.json\n"));

  // Dropping the candidate strands the launchers that took it: said, not refused.
  auto dropped = publish({"publish", "--manifest", file("plain.json"), "--package", zip(), www});
  ASSERT_EQ(dropped.exitStatus, 0) << dropped.err;
  EXPECT_THAT(dropped.err, ::testing::HasSubstr("warning: candidate build 2"));
  EXPECT_EQ(testing::readFile(www + "/releases/preview/macos-arm64.json"),
            testing::readFile(file("plain.json")));
  // Withdrawing it is the way out, without a warning.
  ASSERT_EQ(manifest(1, file("withdrawing.json"), {"--withdraw", "2"}).exitStatus, 0);
  auto withdrawn = publish({"publish", "--manifest", file("withdrawing.json"), "--package", zip(),
                            "--public-key", pub(), www});
  ASSERT_EQ(withdrawn.exitStatus, 0) << withdrawn.err;
  EXPECT_EQ(withdrawn.err, "");
}

}  // namespace
}  // namespace brisvale
