// Key rotation through the gate: which manifests a launcher with root keys takes fresh and
// stored, and the key epoch its root keeps.
#include "store/key_epoch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/base64.hpp"
#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "publish/certify.hpp"
#include "store/transaction.hpp"
#include "store/updater.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::releaseKeys;
using testing::sampleRelease;

// The two root keys a launcher is built with and the release key the publisher rotated to,
// made once per test process.
struct RotationKeys {
  KeyPair root = generateKeyPair();
  KeyPair spareRoot = generateKeyPair();
  KeyPair rotated = generateKeyPair();
};
const RotationKeys& keys() {
  static const RotationKeys made;
  return made;
}

Publisher withRoots() {
  Publisher publisher = testing::testPublisher();
  publisher.rootPublicKeys = {keys().root.publicKeyPem, keys().spareRoot.publicKeyPem};
  return publisher;
}

std::string certificateOf(std::int64_t epoch, const KeyPair& certified, const KeyPair& by,
                          std::chrono::seconds expiresIn = 24h) {
  return signedCertificate({.key_epoch = epoch,
                            .public_key = certified.publicKeyPem,
                            .expires_at = testing::expiryIn(expiresIn)},
                           by.privateKeyPem);
}

// A manifest of build 5 signed by `signer`, carrying `certificate` (JSON text) when given.
std::string manifestWith(const std::string& certificate, const KeyPair& signer = keys().rotated) {
  return signedDocument(testing::payloadOf(sampleRelease(5)), signer.privateKeyPem, certificate);
}

// The certificate's JSON with its payload replaced by `payload`, the signature kept.
std::string withPayload(const std::string& certificate, const std::string& payload) {
  nlohmann::json value = nlohmann::json::parse(certificate);
  value["payload"] = encodeBase64(payload);
  return value.dump();
}

// What the gate made of a document: "epoch N", the player's sentence, or "JSON error".
std::string outcome(const std::function<VerifiedManifest()>& gate) {
  try {
    return "epoch " + std::to_string(gate().keyEpoch);
  } catch (const UpdateFailure& failure) {
    return failure.message();
  } catch (const nlohmann::json::exception&) {
    return "JSON error";
  }
}

TEST(KeyEpochGateTest, EachEnvelopeFreshAndStored) {
  const std::string refused = failureMessage(FailureKind::signatureInvalid);
  const std::string valid = certificateOf(2, keys().rotated, keys().root);
  const std::string tampered =
      withPayload(valid, toJson(KeyCertificate{.key_epoch = 9,
                                               .public_key = keys().rotated.publicKeyPem,
                                               .expires_at = testing::expiryIn(24h)})
                             .dump());
  struct Case {
    const char* what;
    std::string document;
    std::int64_t accepted;  // the epoch the root holds
    std::string fresh;
    std::string stored;
    bool roots = true;
  };
  const std::vector<Case> cases = {
      {"no certificate: the built-in key, epoch 0", testing::signedManifest(sampleRelease(5)), 0,
       "epoch 0", "epoch 0"},
      {"a valid chain", manifestWith(valid), 0, "epoch 2", "epoch 2"},
      {"the same epoch again", manifestWith(valid), 2, "epoch 2", "epoch 2"},
      {"the second root key", manifestWith(certificateOf(2, keys().rotated, keys().spareRoot)), 0,
       "epoch 2", "epoch 2"},
      {"certified by another key",
       manifestWith(certificateOf(2, keys().rotated, testing::otherKeys())), 0, refused, refused},
      {"certified by the release key instead of a root key",
       manifestWith(certificateOf(2, keys().rotated, releaseKeys())), 0, refused, refused},
      {"an expired certificate: refused fresh, a stored one keeps its build launchable",
       manifestWith(certificateOf(2, keys().rotated, keys().root, -1s)), 0, refused, "epoch 2"},
      {"an epoch below the root's: refused fresh, stored regardless",
       manifestWith(certificateOf(2, keys().rotated, keys().root)), 3, refused, "epoch 2"},
      {"no certificate once an epoch was accepted", testing::signedManifest(sampleRelease(5)), 1,
       refused, "epoch 0"},
      {"a certificate for another key than the signer's", manifestWith(valid, releaseKeys()), 0,
       refused, refused},
      {"a tampered certificate payload", manifestWith(tampered), 0, refused, refused},
      {"key_epoch 0", manifestWith(certificateOf(0, keys().rotated, keys().root)), 0, refused,
       refused},
      {"a certified key that is not a key",
       manifestWith(signedCertificate({.key_epoch = 2,
                                       .public_key = "-----BEGIN PUBLIC KEY-----",
                                       .expires_at = testing::expiryIn(24h)},
                                      keys().root.privateKeyPem)),
       0, refused, refused},
      {"a certificate payload that is not base64",
       manifestWith(R"({"payload":"not base64","signature":"AAAA"})"), 0, refused, refused},
      {"a malformed certificate member", manifestWith(R"({"payload":7})"), 0, "JSON error",
       "JSON error"},
      {"a certificate that is not an object", manifestWith("[1]"), 0, "JSON error", "JSON error"},
      {"a proven certificate payload that is not a certificate",
       manifestWith(signedDocument(R"({"key_epoch":"2"})", keys().root.privateKeyPem)), 0,
       "JSON error", "JSON error"},
      {"no root keys: a certified manifest is verified with the built-in key", manifestWith(valid),
       0, refused, refused, false},
      {"no root keys: a certified manifest by the built-in key is epoch 0",
       manifestWith(valid, releaseKeys()), 5, "epoch 0", "epoch 0", false},
      {"no root keys: a malformed member is ignored", manifestWith("[1]", releaseKeys()), 0,
       "epoch 0", "epoch 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TemporaryFolder root;
    const RootLayout layout(root.path());
    if (c.accepted > 0) {
      testing::writeFile(layout.keyEpochFile(), std::to_string(c.accepted) + "\n");
    }
    const Publisher publisher = c.roots ? withRoots() : testing::testPublisher();
    EXPECT_EQ(outcome([&] { return freshManifest(c.document, publisher, layout); }), c.fresh);
    EXPECT_EQ(outcome([&] { return verifiedManifest(c.document, publisher, false); }), c.stored);
    // The gate itself writes nothing.
    EXPECT_EQ(acceptedKeyEpoch(layout), c.accepted);
  }
}

TEST(KeyEpochGateTest, ADamagedOrMissingRecordCountsAsZero) {
  testing::TemporaryFolder root;
  const RootLayout layout(root.path());
  EXPECT_EQ(acceptedKeyEpoch(layout), 0);
  for (const char* text : {"", "x", "-3\n", "07\n", "+7", "2 \n", "99999999999999999999\n"}) {
    testing::writeFile(layout.keyEpochFile(), text);
    EXPECT_EQ(acceptedKeyEpoch(layout), 0) << text;
  }
  fs::remove(layout.keyEpochFile());
  fs::create_directory(layout.keyEpochFile());
  EXPECT_EQ(acceptedKeyEpoch(layout), 0);
  fs::remove(layout.keyEpochFile());
  testing::writeFile(layout.keyEpochFile(), "12\n");
  EXPECT_EQ(acceptedKeyEpoch(layout), 12);
}

TEST(KeyEpochGateTest, AdmittingOnlyRaisesTheRecordAndTheCleanUpKeepsIt) {
  testing::TemporaryFolder root;
  const RootLayout layout(root.path());
  const InstallTools tools = defaultInstallTools(withRoots());
  admitKeyEpoch(layout, tools, 0);
  EXPECT_FALSE(fs::exists(layout.keyEpochFile()));
  admitKeyEpoch(layout, tools, 2);
  EXPECT_EQ(testing::readFile(layout.keyEpochFile()), "2\n");
  EXPECT_THAT(
      [&] { admitKeyEpoch(layout, tools, 1); },
      ::testing::ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::signatureInvalid)));
  EXPECT_EQ(acceptedKeyEpoch(layout), 2);

  // What a writer killed while writing it left goes; the record stays.
  const fs::path leftover = root / ".key-epoch.tmp-ABCDEFGHIJKL";
  testing::writeFile(leftover, "3");
  fs::create_directories(layout.versionsFolder());
  removeLeftovers(layout);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(acceptedKeyEpoch(layout), 2);
}

class KeyEpochCheckTest : public ::testing::Test {
 protected:
  void publish(const std::string& document) {
    server.serve(kManifestPath, testing::Reply{.body = document});
  }

  testing::HttpsServer server;
  testing::TemporaryFolder home;
  fs::path root = home / "root";
  Updater updater{root, withRoots(), server.setup()};
};

TEST_F(KeyEpochCheckTest, ACheckRaisesTheEpochSoThatAReplayedManifestIsRefused) {
  // No root yet: the check makes none and records nothing, but still refuses nothing.
  publish(manifestWith(certificateOf(2, keys().rotated, keys().root)));
  EXPECT_EQ(updater.latest().release.build, 5);
  EXPECT_FALSE(fs::exists(root));

  fs::create_directory(root);
  EXPECT_EQ(updater.latest().release.build, 5);
  EXPECT_EQ(acceptedKeyEpoch(updater.layout()), 2);

  // The old key's manifests, certified or not, no longer count.
  for (const std::string& replay :
       {manifestWith(certificateOf(1, releaseKeys(), keys().root), releaseKeys()),
        testing::signedManifest(sampleRelease(6))}) {
    publish(replay);
    EXPECT_THAT([&] { updater.latest(); }, ::testing::ThrowsMessage<UpdateFailure>(
                                               failureMessage(FailureKind::signatureInvalid)));
  }
  EXPECT_EQ(acceptedKeyEpoch(updater.layout()), 2);
}

}  // namespace
}  // namespace brisvale
