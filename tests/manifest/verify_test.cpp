#include "manifest/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "manifest/base64.hpp"
#include "manifest/update_failure.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using namespace std::chrono_literals;
using testing::releaseKeys;
using testing::sampleRelease;
using testing::signedManifest;
using testing::signedPayload;
using testing::testPublisher;

std::string failureOf(std::string_view data, bool fresh = true,
                      const Publisher& publisher = testPublisher()) {
  try {
    verifiedRelease(data, publisher, fresh);
  } catch (const UpdateFailure& failure) {
    return failure.message();
  }
  return "accepted";
}

std::string withEnvelope(const std::string& payload, const std::string& signature) {
  return toJson(Envelope{payload, signature}).dump();
}

Envelope envelopeOf(const std::string& document) {
  return decodeEnvelope(document);
}

TEST(VerifiedReleaseTest, ReturnsTheSignedRelease) {
  Release release = sampleRelease(12);
  EXPECT_EQ(verifiedRelease(signedManifest(release), testPublisher()), release);
  Release withoutPackage{.schema = 1,
                         .platform = "macos-arm64",
                         .build = 0,
                         .version = "0",
                         .available = false,
                         .expires_at = testing::expiryIn(1h),
                         .notes = "即将推出"};
  EXPECT_EQ(verifiedRelease(signedManifest(withoutPackage), testPublisher()), withoutPackage);
}

TEST(VerifiedReleaseTest, SizeBoundary) {
  // Trailing whitespace is valid JSON, so the document can be brought to an exact size
  // without touching what was signed.
  Release release = sampleRelease();
  release.notes = std::string(40000, 'n');
  std::string document = signedManifest(release);
  ASSERT_LT(document.size(), kLargestManifest);
  document.resize(kLargestManifest, ' ');
  EXPECT_EQ(verifiedRelease(document, testPublisher()), release);
  document += ' ';
  EXPECT_EQ(failureOf(document), failureMessage(FailureKind::manifestTooLarge));
  // Refused before parsing: even garbage of that size gives the size message.
  EXPECT_EQ(failureOf(std::string(kLargestManifest + 1, '{')),
            failureMessage(FailureKind::manifestTooLarge));
}

TEST(VerifiedReleaseTest, JsonErrorsPassUpAsTheLibrarysOwn) {
  EXPECT_THROW(verifiedRelease("", testPublisher()), nlohmann::json::parse_error);
  EXPECT_THROW(verifiedRelease(R"({"payload":"cA=="})", testPublisher()),
               nlohmann::json::out_of_range);
  // A validly signed payload that is not the JSON of a release.
  EXPECT_THROW(verifiedRelease(signedPayload("[1,2]"), testPublisher()),
               nlohmann::json::type_error);
  EXPECT_THROW(verifiedRelease(signedPayload("hello"), testPublisher()),
               nlohmann::json::parse_error);
}

TEST(VerifiedReleaseTest, BadBase64IsAnInvalidSignature) {
  Envelope good = envelopeOf(signedManifest(sampleRelease()));
  auto lineSplit = [](std::string text) { return text.insert(8, "\n"); };
  auto shortened = [](std::string text) {
    text.pop_back();
    return text;
  };
  for (const auto& bad : {
           withEnvelope(lineSplit(good.payload), good.signature),
           withEnvelope(" " + good.payload, good.signature),
           withEnvelope(good.payload + " ", good.signature),
           withEnvelope(good.payload, lineSplit(good.signature)),
           withEnvelope(good.payload, good.signature + "\n"),
           withEnvelope(good.payload, shortened(good.signature)),
           withEnvelope(good.payload, "*" + good.signature.substr(1)),
       }) {
    EXPECT_EQ(failureOf(bad), failureMessage(FailureKind::signatureInvalid)) << bad;
  }
}

TEST(VerifiedReleaseTest, TamperingBreaksTheSignature) {
  Release release = sampleRelease();
  std::string document = signedManifest(release);
  Envelope envelope = envelopeOf(document);
  std::string payload = *decodeBase64(envelope.payload);

  std::string flipped = payload;
  flipped[flipped.find("0.5")] = '9';  // one byte of the decoded payload
  EXPECT_EQ(failureOf(withEnvelope(encodeBase64(flipped), envelope.signature)),
            failureMessage(FailureKind::signatureInvalid));

  // The same JSON written differently is other bytes, so the old signature no longer holds.
  std::string respaced = nlohmann::json::parse(payload).dump(1);
  EXPECT_EQ(failureOf(withEnvelope(encodeBase64(respaced), envelope.signature)),
            failureMessage(FailureKind::signatureInvalid));

  // Re-spacing the envelope itself is fine: the signature covers only the payload bytes.
  std::string envelopeRespaced = nlohmann::json::parse(document).dump(4);
  EXPECT_EQ(verifiedRelease(envelopeRespaced, testPublisher()), release);

  EXPECT_EQ(failureOf(signedManifest(sampleRelease(), testing::otherKeys())),
            failureMessage(FailureKind::signatureInvalid));
}

TEST(VerifiedReleaseTest, SignatureMustBeStrictDer) {
  Envelope envelope = envelopeOf(signedManifest(sampleRelease()));
  std::string der = *decodeBase64(envelope.signature);
  std::string trailing = der + '\0';
  std::string longLength = der;  // SEQUENCE length in the long form: valid BER, not DER
  longLength.insert(1, "\x81");
  std::string truncated = der.substr(0, der.size() - 1);
  for (const std::string& bad :
       {trailing, longLength, truncated, std::string(), std::string(64, 'x')}) {
    EXPECT_EQ(failureOf(withEnvelope(envelope.payload, encodeBase64(bad))),
              failureMessage(FailureKind::signatureInvalid));
  }
}

std::string publicPemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(VerifiedReleaseTest, OnlyP256PublicKeysLoad) {
  std::string document = signedManifest(sampleRelease());
  std::vector<std::string> keys{
      publicPemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1")),
      publicPemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")),
      publicPemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})),
      publicPemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
      releaseKeys().privateKeyPem,
      "",
      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
  };
  for (const std::string& key : keys) {
    Publisher publisher = testPublisher();
    publisher.releasePublicKey = key;
    EXPECT_EQ(failureOf(document, true, publisher), failureMessage(FailureKind::signatureInvalid))
        << key;
  }
}

TEST(VerifiedReleaseTest, Compatibility) {
  struct Case {
    const char* what;
    void (*change)(Release&);
    std::string expected;
  };
  const std::string incompatible = failureMessage(FailureKind::incompatible);
  const std::string ok = "accepted";
  for (const Case& c : std::initializer_list<Case>{
           {"schema 2", [](Release& r) { r.schema = 2; }, incompatible},
           {"schema 0", [](Release& r) { r.schema = 0; }, incompatible},
           {"platform upper case", [](Release& r) { r.platform = "MACOS-ARM64"; }, incompatible},
           {"other platform", [](Release& r) { r.platform = "linux-x86_64"; }, incompatible},
           {"build -1", [](Release& r) { r.build = -1; }, incompatible},
           {"build 0", [](Release& r) { r.build = 0; }, ok},
           {"no fraction", [](Release& r) { r.expires_at = "2099-06-30T12:00:00Z"; }, incompatible},
           {"no zone", [](Release& r) { r.expires_at = "2099-06-30T12:00:00.000"; }, incompatible},
           {"offset", [](Release& r) { r.expires_at = "2099-06-30T20:00:00.000+08:00"; }, ok},
           {"far future", [](Release& r) { r.expires_at = "9999-12-31T23:59:59.999Z"; }, ok},
           {"year one", [](Release& r) { r.expires_at = "0001-01-01T00:00:00.000Z"; },
            incompatible},
           // The compatibility rules come before the package rules.
           {"schema and package", [](Release& r) { r.schema = 2, r.bytes = 0; }, incompatible},
       }) {
    Release release = sampleRelease();
    c.change(release);
    std::string document = signedManifest(release);
    EXPECT_EQ(failureOf(document), c.expected) << c.what;
  }
  // The date form is checked for stored manifests too.
  Release noFraction = sampleRelease();
  noFraction.expires_at = "2099-06-30T12:00:00Z";
  EXPECT_EQ(failureOf(signedManifest(noFraction), false),
            failureMessage(FailureKind::incompatible));
}

TEST(VerifiedReleaseTest, ExpiryIsEnforcedOnlyWhenFresh) {
  Release past = sampleRelease();
  past.expires_at = testing::expiryIn(-1min);
  EXPECT_EQ(failureOf(signedManifest(past), true), failureMessage(FailureKind::incompatible));
  EXPECT_EQ(failureOf(signedManifest(past), false), "accepted");
  Release future = sampleRelease();
  future.expires_at = testing::expiryIn(1min);
  EXPECT_EQ(failureOf(signedManifest(future), true), "accepted");
  EXPECT_EQ(failureOf(signedManifest(future), false), "accepted");
}

TEST(VerifiedReleaseTest, PackageRules) {
  struct Case {
    const char* what;
    void (*change)(Release&);
    bool accepted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"largest bytes", [](Release& r) { r.bytes = 53'687'091'199; }, true},
           {"bytes 50 GiB", [](Release& r) { r.bytes = 53'687'091'200; }, false},
           {"bytes 0", [](Release& r) { r.bytes = 0; }, false},
           {"bytes negative", [](Release& r) { r.bytes = -1; }, false},
           {"bytes absent", [](Release& r) { r.bytes.reset(); }, false},
           {"largest unpacked", [](Release& r) { r.unpacked_bytes = 107'374'182'399; }, true},
           {"unpacked 100 GiB", [](Release& r) { r.unpacked_bytes = 107'374'182'400; }, false},
           {"unpacked 0", [](Release& r) { r.unpacked_bytes = 0; }, false},
           {"entry absent", [](Release& r) { r.entry.reset(); }, false},
           {"entry other case", [](Release& r) { r.entry = "newgame.app"; }, false},
           {"sha256 upper case", [](Release& r) { r.sha256 = std::string(64, 'A'); }, false},
           {"sha256 63 digits", [](Release& r) { r.sha256 = std::string(63, 'a'); }, false},
           {"sha256 65 digits", [](Release& r) { r.sha256 = std::string(65, 'a'); }, false},
           {"sha256 not hex", [](Release& r) { r.sha256 = std::string(64, 'g'); }, false},
           {"sha256 absent", [](Release& r) { r.sha256.reset(); }, false},
           {"url absent", [](Release& r) { r.url.reset(); }, false},
           {"url other host",
            [](Release& r) { r.url = "https://evil.test/releases/packages/a.zip"; }, false},
       }) {
    Release release = sampleRelease();
    c.change(release);
    EXPECT_EQ(failureOf(signedManifest(release)),
              c.accepted ? "accepted" : failureMessage(FailureKind::contentInvalid))
        << c.what;
  }
  // Without a package nothing of the package is examined.
  Release none = sampleRelease();
  none.available = false;
  none.url = "ftp://nowhere";
  none.bytes = 0;
  none.sha256.reset();
  EXPECT_EQ(failureOf(signedManifest(none)), "accepted");
}

TEST(AllowedUrlTest, Cases) {
  const std::string host = testing::kTestHost;
  const std::string good = "https://" + host + "/releases/packages/build_12-preview.1.zip";
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {good, true},
           {"https://" + host + "/releases/packages/%41.zip", true},  // decodes to A.zip
           {"https://" + host + ":443/releases/packages/a.zip", false},
           {"https://" + host + ":/releases/packages/a.zip", false},
           {good + "?x=1", false},
           {good + "?", false},
           {good + "#top", false},
           {good + "#", false},
           {"https://user@" + host + "/releases/packages/a.zip", false},
           {"https://@" + host + "/releases/packages/a.zip", false},
           {"https://user:pw@" + host + "/releases/packages/a.zip", false},
           {"http://" + host + "/releases/packages/a.zip", false},
           {"HTTPS://" + host + "/releases/packages/a.zip", false},
           {"ftp://" + host + "/releases/packages/a.zip", false},
           {"https://CDN.Brisvale.Test/releases/packages/a.zip", false},
           {"https://cdn%2Ebrisvale.test/releases/packages/a.zip", false},
           {"https://other.test/releases/packages/a.zip", false},
           {"https://" + host + ".evil.test/releases/packages/a.zip", false},
           {"https:///releases/packages/a.zip", false},
           {"//" + host + "/releases/packages/a.zip", false},
           {"/releases/packages/a.zip", false},
           {"https://" + host + "/releases/packages/a%2Fb.zip", false},
           {"https://" + host + "/releases/packages/sub/a.zip", false},
           {"https://" + host + "/releases/packages/a.zip/", false},
           {"https://" + host + "/releases/packages/a.ZIP", false},
           {"https://" + host + "/releases/packages/.zip", false},
           {"https://" + host + "/releases/packages/a b.zip", false},
           {"https://" + host + "/releases/packages/a%20b.zip", false},
           {"https://" + host + "/releases/a.zip", false},
           {"https://" + host + "/releases/packages/../packages/a.zip", false},
           {"https://" + host + "//releases/packages/a.zip", false},
           {"", false},
           {"not a url", false},
       }) {
    EXPECT_EQ(allowedURL(c.url, host), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace brisvale

namespace brisvale {
namespace {

// The release JSON of sampleRelease(7) with `members` (JSON text, each "KEY": VALUE)
// added at its end.
std::string payloadWith(std::string_view members) {
  std::string payload = testing::payloadOf(sampleRelease(7));
  payload.pop_back();  // the closing brace
  return payload + "," + std::string(members) + "}";
}

std::string candidateMember(
    std::string_view url = "https://cdn.brisvale.test/releases/candidates/build-8.json",
    std::string_view sha256 = "\"" + std::string(64, 'a') + "\"", std::string_view bytes = "900",
    std::string_view id = "\"r-1.b_2\"", std::string_view share = "2500") {
  return R"("candidate":{"url":")" + std::string(url) + R"(","sha256":)" + std::string(sha256) +
         R"(,"bytes":)" + std::string(bytes) + R"(,"rollout":{"id":)" + std::string(id) +
         R"(,"share":)" + std::string(share) + "}}";
}

TEST(VerifiedReleaseTest, ReleaseControlMembersAreReadStrictly) {
  const std::string host = "https://cdn.brisvale.test";
  const std::string hash = "\"" + std::string(64, 'a') + "\"";
  const std::string good = host + "/releases/candidates/build-8.json";
  struct Case {
    std::string members;
    bool accepted;
  };
  const Case cases[] = {
      // Well-formed, at the ends of each range.
      {candidateMember(), true},
      {candidateMember(good, hash, "1", "\"a\"", "0"), true},
      {candidateMember(good, hash, "65535", '"' + std::string(64, 'z') + '"', "10000"), true},
      {R"("withdrawn":[])", true},
      {R"("withdrawn":[0,3,9223372036854775807])", true},
      {candidateMember() + R"(,"withdrawn":[3])", true},
      {R"("candidate":null,"withdrawn":null)", true},
      // Malformed: another JSON type or a member missing.
      {R"("candidate":"https://cdn.brisvale.test/releases/candidates/build-8.json")", false},
      {R"("candidate":{"url":")" + good + R"(","sha256":)" + hash + R"(,"bytes":900})", false},
      {candidateMember(good, hash, "\"900\""), false},
      {candidateMember(good, hash, "900.0"), false},
      {candidateMember(good, hash, "900", "7"), false},
      {candidateMember(good, hash, "900", "\"r\"", "25.5"), false},
      {candidateMember(good, "null"), false},
      {R"("withdrawn":3)", false},
      {R"("withdrawn":["3"])", false},
      {R"("withdrawn":[3.0])", false},
      {R"("withdrawn":[null])", false},
      // Out of range.
      {candidateMember(good, hash, "0"), false},
      {candidateMember(good, hash, "65536"), false},
      {candidateMember(good, hash, "900", "\"\""), false},
      {candidateMember(good, hash, "900", '"' + std::string(65, 'z') + '"'), false},
      {candidateMember(good, hash, "900", "\"r 1\""), false},
      {candidateMember(good, hash, "900", "\"r/1\""), false},
      {candidateMember(good, hash, "900", "\"r\"", "-1"), false},
      {candidateMember(good, hash, "900", "\"r\"", "10001"), false},
      {candidateMember(good, "\"" + std::string(64, 'A') + "\""), false},
      {candidateMember(good, "\"" + std::string(63, 'a') + "\""), false},
      {R"("withdrawn":[-1])", false},
      // The address: the package rules, with the candidates folder and .json.
      {candidateMember(host + "/releases/packages/build-8.json"), false},
      {candidateMember(host + "/releases/candidates/build-8.zip"), false},
      {candidateMember(host + "/releases/candidates/build-8.JSON"), false},
      {candidateMember(host + "/releases/candidates/a/b.json"), false},
      {candidateMember(host + "/releases/candidates/a%2Fb.json"), false},
      {candidateMember(host + ":443/releases/candidates/build-8.json"), false},
      {candidateMember(host + "/releases/candidates/build-8.json?"), false},
      {candidateMember("https://cdn.brisvale.test.evil/releases/candidates/build-8.json"), false},
      {candidateMember("http://cdn.brisvale.test/releases/candidates/build-8.json"), false},
  };
  for (const Case& entry : cases) {
    const std::string document = signedPayload(payloadWith(entry.members));
    EXPECT_EQ(failureOf(document),
              entry.accepted ? "accepted" : failureMessage(FailureKind::contentInvalid))
        << entry.members;
  }
  std::string most = R"("withdrawn":[0)";
  for (int build = 1; build < 1000; ++build) {
    most += "," + std::to_string(build);
  }
  EXPECT_EQ(failureOf(signedPayload(payloadWith(most + "]"))), "accepted");
  EXPECT_EQ(failureOf(signedPayload(payloadWith(most + ",1000]"))),
            failureMessage(FailureKind::contentInvalid));

  // Compatibility is judged first; a release without a package is held to the members too.
  Release other = sampleRelease(7);
  other.platform = "linux-x86_64";
  std::string payload = testing::payloadOf(other);
  payload.pop_back();
  EXPECT_EQ(failureOf(signedPayload(payload + R"(,"withdrawn":"x"})")),
            failureMessage(FailureKind::incompatible));
  Release notOffered = sampleRelease(4);
  notOffered.available = false;
  payload = testing::payloadOf(notOffered);
  payload.pop_back();
  EXPECT_EQ(failureOf(signedPayload(payload + R"(,"withdrawn":[-4]})")),
            failureMessage(FailureKind::contentInvalid));
}

TEST(VerifiedReleaseTest, ReleaseControlMembersReachTheRecord) {
  const Release release = verifiedRelease(
      signedPayload(payloadWith(candidateMember() + R"(,"withdrawn":[3,5])")), testPublisher());
  ASSERT_TRUE(release.candidate);
  EXPECT_EQ(*release.candidate,
            (ReleaseCandidate{.url = "https://cdn.brisvale.test/releases/candidates/build-8.json",
                              .sha256 = std::string(64, 'a'),
                              .bytes = 900,
                              .rollout_id = "r-1.b_2",
                              .share = 2500}));
  EXPECT_EQ(release.withdrawn, (std::vector<std::int64_t>{3, 5}));
  EXPECT_TRUE(isWithdrawn(release, 5));
  EXPECT_FALSE(isWithdrawn(release, 7));
  EXPECT_FALSE(isWithdrawn(sampleRelease(7), 7));
  // Read back from the written form, as a signer writes it.
  EXPECT_EQ(decodeRelease(toJson(release).dump()), release);
}

}  // namespace
}  // namespace brisvale
