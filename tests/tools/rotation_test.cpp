// brisvale-publish's side of key rotation, run as a publisher runs it: root keys, the
// certificate of a release key, manifests that carry it, and their verification.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "publish/certify.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::lastLine;

const fs::path kTool = BRISVALE_PUBLISH;

class RotationToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(publish({"keygen", "--root", at("root.key"), at("root.pub")}).exitStatus, 0);
    ASSERT_EQ(publish({"keygen", at("release.key"), at("release.pub")}).exitStatus, 0);
    testing::writeFile(folder / "release.json", testing::payloadOf(release));
  }

  testing::ProgramResult publish(const std::vector<std::string>& arguments) {
    return testing::runProgram(kTool, arguments);
  }
  std::string at(const std::string& name) const { return (folder / name).string(); }

  std::vector<std::string> certifyArguments(const std::string& publicKey,
                                            const std::string& epoch = "1",
                                            const std::string& expiresIn = "30") {
    return {"certify", "--root-key",   at("root.key"), "--public-key", publicKey,         "--epoch",
            epoch,     "--expires-in", expiresIn,      "--out",        at("release.cert")};
  }
  std::vector<std::string> signArguments(const std::string& key, const std::string& certificate) {
    return {"sign",       "--private-key",   key, "--certificate", certificate, "-o",
            at("m.json"), at("release.json")};
  }

  const Release release = testing::sampleRelease(4);
  testing::TemporaryFolder folder;
};

TEST_F(RotationToolTest, CertifySignAndVerifyGiveWhatALauncherWithTheRootKeyAccepts) {
  struct stat info {};
  ASSERT_EQ(::stat(at("root.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto root = publish({"keygen", "--root", at("root2.key"), at("root2.pub")});
  const std::string fingerprint = publicKeyFingerprint(testing::readFile(at("root2.pub")));
  EXPECT_EQ(root.out, at("root2.pub") + ": SHA-256 fingerprint " + fingerprint + "\n");
  EXPECT_NE(root.err.find("keep " + at("root2.key") + " offline"), std::string::npos) << root.err;

  auto certified = publish(certifyArguments(at("release.pub"), "3"));
  ASSERT_EQ(certified.exitStatus, 0) << certified.err;
  const std::string releaseFingerprint = publicKeyFingerprint(testing::readFile(at("release.pub")));
  EXPECT_NE(certified.out.find("epoch 3, key SHA-256 fingerprint " + releaseFingerprint),
            std::string::npos)
      << certified.out;
  auto signedOut = publish(signArguments(at("release.key"), at("release.cert")));
  ASSERT_EQ(signedOut.exitStatus, 0) << signedOut.err;

  Publisher launcher = testing::testPublisher();
  launcher.rootPublicKeys = {testing::readFile(at("root2.pub")), testing::readFile(at("root.pub"))};
  const VerifiedManifest verified = verifiedManifest(testing::readFile(at("m.json")), launcher);
  EXPECT_EQ(verified.keyEpoch, 3);
  EXPECT_EQ(verified.release, release);

  // verify takes the built-in key as a launcher has it, which is not the certified one.
  testing::writeFile(folder / "built-in.pub", testing::releaseKeys().publicKeyPem);
  auto verified2 =
      publish({"verify", "--public-key", at("built-in.pub"), "--host", testing::kTestHost,
               "--root-public-keys", at("root.pub"), at("m.json")});
  ASSERT_EQ(verified2.exitStatus, 0) << verified2.err;
  EXPECT_EQ(verified2.out.substr(0, verified2.out.find('\n')),
            "key epoch 3, certified key with SHA-256 fingerprint " + releaseFingerprint);
  EXPECT_EQ(decodeRelease(verified2.out.substr(verified2.out.find('\n') + 1)), release);

  // Under another root key the certificate does not hold.
  auto otherRoot =
      publish({"verify", "--public-key", at("release.pub"), "--host", testing::kTestHost,
               "--root-public-keys", at("root2.pub"), at("m.json")});
  EXPECT_EQ(otherRoot.exitStatus, 1);
  EXPECT_EQ(lastLine(otherRoot.err), failureMessage(FailureKind::signatureInvalid));
  EXPECT_NE(
      otherRoot.err.find(
          "the certificate's signature does not verify with the root key (SHA-256 fingerprint " +
          fingerprint + ")"),
      std::string::npos)
      << otherRoot.err;
}

TEST_F(RotationToolTest, EachRefusalNamesItsRuleAndWritesNothing) {
  ASSERT_EQ(publish({"keygen", at("other.key"), at("other.pub")}).exitStatus, 0);
  ASSERT_EQ(
      testing::runProgram("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                               "ec_paramgen_curve:P-384", "-out", at("p384.key")})
          .exitStatus,
      0);
  ASSERT_EQ(testing::runProgram("/usr/bin/openssl",
                                {"pkey", "-in", at("p384.key"), "-pubout", "-out", at("p384.pub")})
                .exitStatus,
            0);
  ASSERT_EQ(publish(certifyArguments(at("other.pub"))).exitStatus, 0);
  fs::rename(at("release.cert"), at("other.cert"));
  testing::writeFile(folder / "expired.cert",
                     signedCertificate({.key_epoch = 1,
                                        .public_key = testing::readFile(at("release.pub")),
                                        .expires_at = "2020-01-01T00:00:00.000Z"},
                                       testing::readFile(at("root.key"))));

  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const std::vector<Case> cases = {
      {certifyArguments(at("p384.pub")),
       at("p384.pub") + " holds a public key of type EC secp384r1; the launcher accepts only "
                        "ECDSA P-256 (prime256v1) keys"},
      {certifyArguments(at("release.pub"), "0"),
       "--epoch 0 must be 1 or more: epoch 0 is the release key built into the launchers"},
      {{"certify", "--root-key", at("root.key"), "--public-key", at("release.pub"), "--epoch", "1",
        "--expires", "2020-01-01T00:00:00.000Z", "--out", at("release.cert")},
       "--expires 2020-01-01T00:00:00.000Z is in the past: the launcher refuses an expired "
       "certificate"},
      {certifyArguments(at("root.pub")),
       at("root.pub") + " is the public half of the root key " + at("root.key") +
           ": a root key only certifies, and stays offline; certify a release key of its own "
           "(keygen)"},
      {certifyArguments(at("release.pub"), "1", "0"),
       "--expires-in 0 is not a duration: give a whole number of days above 0 (365), or a "
       "number and d, h or m"},
      {signArguments(at("release.key"), at("other.cert")),
       at("other.cert") + " certifies the key with SHA-256 fingerprint " +
           publicKeyFingerprint(testing::readFile(at("other.pub"))) +
           ", not the signing key's public half (" +
           publicKeyFingerprint(testing::readFile(at("release.pub"))) +
           "): sign with the key it certifies"},
      {signArguments(at("release.key"), at("expired.cert")),
       at("expired.cert") +
           " expired at 2020-01-01T00:00:00.000Z: launchers refuse it; certify the key again "
           "(certify)"},
      {signArguments(at("release.key"), at("release.json")),
       at("release.json") + " holds no certificate: give the file brisvale-publish certify wrote"},
  };
  for (const Case& c : cases) {
    auto result = publish(c.arguments);
    EXPECT_EQ(result.exitStatus, 1) << c.line;
    EXPECT_EQ(lastLine(result.err), c.line);
    EXPECT_FALSE(fs::exists(folder / "release.cert")) << c.line;
    EXPECT_FALSE(fs::exists(folder / "m.json")) << c.line;
  }
}

}  // namespace
}  // namespace brisvale
