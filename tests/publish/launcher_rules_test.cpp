#include "publish/launcher_rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "manifest/base64.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using testing::kTestHost;
using testing::sampleRelease;
using testing::signedManifest;
using testing::testPublisher;

// The sentence verifiedRelease refuses `document` with, or "" when it accepts it.
std::string launcherSentence(const std::string& document, bool fresh = true) {
  try {
    verifiedRelease(document, testPublisher(), fresh);
    return "";
  } catch (const UpdateFailure& failure) {
    return failure.message();
  }
}

const std::string kUrl = std::string("https://") + kTestHost + "/releases/packages/build-5.zip";

struct Case {
  const char* name;
  std::function<void(Release&)> change;
  std::string line;  // empty: the launcher accepts the release
  std::string sentence;
};

// Every rule of the launcher's compatibility and package checks, each broken alone, and
// the edges it accepts. The explanation must agree with the launcher's own verdict, so a
// rule changed on one side only fails here.
const std::string kIncompatible = failureMessage(FailureKind::incompatible);
const std::string kContentInvalid = failureMessage(FailureKind::contentInvalid);

const std::string kCandidateUrl =
    std::string("https://") + kTestHost + "/releases/candidates/build-6.json";

// Names a candidate of the given address and rollout; the rest well-formed.
std::function<void(Release&)> candidateOf(const std::string& url, const std::string& id = "r1",
                                          std::int64_t share = 500) {
  return [=](Release& r) {
    r.candidate = ReleaseCandidate{
        .url = url, .sha256 = std::string(64, 'c'), .bytes = 900, .rollout_id = id, .share = share};
  };
}

const std::vector<Case> kCases = {
    {"schema", [](Release& r) { r.schema = 2; }, "schema 2 must be 1", kIncompatible},
    {"platform", [](Release& r) { r.platform = "MACOS-ARM64"; },
     "platform MACOS-ARM64 must be macos-arm64", kIncompatible},
    {"build", [](Release& r) { r.build = -1; }, "build -1 must be 0 or greater", kIncompatible},
    {"build 0", [](Release& r) { r.build = 0; }, "", ""},
    {"expiry without milliseconds", [](Release& r) { r.expires_at = "2099-12-31T00:00:00Z"; },
     "expires_at 2099-12-31T00:00:00Z must carry milliseconds and a zone, e.g. "
     "2026-12-31T00:00:00.000Z",
     kIncompatible},
    {"expiry without zone", [](Release& r) { r.expires_at = "2099-12-31T00:00:00.000"; },
     "expires_at 2099-12-31T00:00:00.000 must carry milliseconds and a zone, e.g. "
     "2026-12-31T00:00:00.000Z",
     kIncompatible},
    {"empty expiry", [](Release& r) { r.expires_at = ""; },
     "expires_at \"\" must carry milliseconds and a zone, e.g. 2026-12-31T00:00:00.000Z",
     kIncompatible},
    {"expiry on a day that does not exist",
     [](Release& r) { r.expires_at = "2099-02-29T00:00:00.000+08:00"; },
     "expires_at 2099-02-29T00:00:00.000+08:00 is not a date and time that exists", kIncompatible},
    {"expired", [](Release& r) { r.expires_at = "2020-01-01T00:00:00.000Z"; },
     "expires_at 2020-01-01T00:00:00.000Z is in the past", kIncompatible},
    {"expiry with an offset", [](Release& r) { r.expires_at = "2099-06-30T20:00:00.5+08:00"; }, "",
     ""},
    {"url missing", [](Release& r) { r.url.reset(); },
     "url is missing: a release with available true must name its package", kContentInvalid},
    {"url not a URL", [](Release& r) { r.url = "no url"; }, "url \"no url\" is not a URL",
     kContentInvalid},
    {"url scheme", [](Release& r) { r.url = "HTTPS://cdn.brisvale.test/releases/packages/a.zip"; },
     "url scheme HTTPS must be https", kContentInvalid},
    {"url without host", [](Release& r) { r.url = "https:///releases/packages/a.zip"; },
     "url https:///releases/packages/a.zip names no host", kContentInvalid},
    {"url host", [](Release& r) { r.url = "https://cdn.brisvale.tset/releases/packages/a.zip"; },
     "url host cdn.brisvale.tset is not the launcher's host cdn.brisvale.test", kContentInvalid},
    {"url port",
     [](Release& r) { r.url = "https://cdn.brisvale.test:443/releases/packages/a.zip"; },
     "url must name no port, not even 443 (it names :443)", kContentInvalid},
    {"url user", [](Release& r) { r.url = "https://me@cdn.brisvale.test/releases/packages/a.zip"; },
     "url must carry no user name or password (it carries me@)", kContentInvalid},
    {"url empty query", [](Release& r) { r.url = kUrl + "?"; },
     "url must carry no query, not even an empty one (it carries ?)", kContentInvalid},
    {"url fragment", [](Release& r) { r.url = kUrl + "#top"; },
     "url must carry no fragment, not even an empty one (it carries #top)", kContentInvalid},
    {"url path",
     [](Release& r) { r.url = "https://cdn.brisvale.test/releases/packages/a%2Fb.zip"; },
     "url path /releases/packages/a/b.zip must be /releases/packages/NAME.zip, NAME of ASCII "
     "letters, digits, \".\", \"_\" and \"-\"",
     kContentInvalid},
    {"url with an encoded name",
     [](Release& r) { r.url = "https://cdn.brisvale.test/releases/packages/g%6Fod.zip"; }, "", ""},
    {"entry missing", [](Release& r) { r.entry.reset(); },
     "entry is missing: it must be NewGame.app", kContentInvalid},
    {"entry", [](Release& r) { r.entry = "newgame.app"; }, "entry newgame.app must be NewGame.app",
     kContentInvalid},
    {"bytes missing", [](Release& r) { r.bytes.reset(); }, "bytes is missing", kContentInvalid},
    {"bytes 0", [](Release& r) { r.bytes = 0; }, "bytes 0 must be from 1 to 53687091199",
     kContentInvalid},
    {"bytes 50 GiB", [](Release& r) { r.bytes = 53'687'091'200; },
     "bytes 53687091200 must be from 1 to 53687091199", kContentInvalid},
    {"largest bytes", [](Release& r) { r.bytes = 53'687'091'199; }, "", ""},
    {"unpacked_bytes missing", [](Release& r) { r.unpacked_bytes.reset(); },
     "unpacked_bytes is missing", kContentInvalid},
    {"unpacked_bytes 100 GiB", [](Release& r) { r.unpacked_bytes = 107'374'182'400; },
     "unpacked_bytes 107374182400 must be from 1 to 107374182399", kContentInvalid},
    {"largest unpacked_bytes", [](Release& r) { r.unpacked_bytes = 107'374'182'399; }, "", ""},
    {"sha256 missing", [](Release& r) { r.sha256.reset(); }, "sha256 is missing", kContentInvalid},
    {"sha256 upper case", [](Release& r) { r.sha256 = std::string(64, 'A'); },
     "sha256 " + std::string(64, 'A') + " must be 64 lower-case hexadecimal digits",
     kContentInvalid},
    {"sha256 short", [](Release& r) { r.sha256 = std::string(63, 'a'); },
     "sha256 " + std::string(63, 'a') + " must be 64 lower-case hexadecimal digits",
     kContentInvalid},
    {"a candidate", candidateOf(kCandidateUrl), "", ""},
    {"a candidate for everyone", candidateOf(kCandidateUrl, "r1", 10'000), "", ""},
    {"candidate url host",
     candidateOf("https://cdn.brisvale.tset/releases/candidates/build-6.json"),
     "candidate url host cdn.brisvale.tset is not the launcher's host cdn.brisvale.test",
     kContentInvalid},
    {"candidate url path", candidateOf(std::string("https://") + kTestHost + "/releases/a.json"),
     "candidate url path /releases/a.json must be /releases/candidates/NAME.json, NAME of ASCII "
     "letters, digits, \".\", \"_\" and \"-\"",
     kContentInvalid},
    {"candidate url query", candidateOf(kCandidateUrl + "?x"),
     "candidate url must carry no query, not even an empty one (it carries ?x)", kContentInvalid},
    {"candidate sha256",
     [](Release& r) {
       candidateOf(kCandidateUrl)(r);
       r.candidate->sha256 = "C";
     },
     "candidate sha256 C must be 64 lower-case hexadecimal digits", kContentInvalid},
    {"candidate bytes",
     [](Release& r) {
       candidateOf(kCandidateUrl)(r);
       r.candidate->bytes = 65'536;
     },
     "candidate bytes 65536 must be from 1 to 65535", kContentInvalid},
    {"rollout id", candidateOf(kCandidateUrl, "r 1"),
     R"(rollout id "r 1" must be 1 to 64 ASCII letters, digits, ".", "_" and "-")",
     kContentInvalid},
    {"rollout share", candidateOf(kCandidateUrl, "r1", 10'001),
     "rollout share 10001 must be from 0 to 10000 basis points", kContentInvalid},
    {"withdrawn builds",
     [](Release& r) {
       r.withdrawn = {{3, 4}};
     },
     "", ""},
    {"a withdrawn build below 0",
     [](Release& r) {
       r.withdrawn = {{3, -4}};
     },
     "withdrawn build -4 must be 0 or greater", kContentInvalid},
    {"too many withdrawn builds",
     [](Release& r) { r.withdrawn = std::vector<std::int64_t>(1001, 3); },
     "withdrawn lists 1001 builds; the launcher reads at most 1000", kContentInvalid},
    {"withdrawn, nothing offered",
     [](Release& r) {
       r.available = false;
       r.url.reset();
       r.entry.reset();
       r.bytes.reset();
       r.sha256.reset();
     },
     "", ""},
    {"the first broken rule is named",
     [](Release& r) {
       r.build = -1;
       r.bytes = 0;
     },
     "build -1 must be 0 or greater", kIncompatible},
};

TEST(LauncherRulesTest, NameTheRuleTheLauncherRefusesAManifestFor) {
  for (const Case& c : kCases) {
    Release release = sampleRelease();
    c.change(release);
    const std::string document = signedManifest(release);
    ASSERT_EQ(launcherSentence(document), c.sentence) << c.name;
    std::optional<BrokenRule> broken = brokenRule(document, testPublisher());
    if (c.line.empty()) {
      EXPECT_FALSE(broken) << c.name << ": " << broken->line;
      continue;
    }
    ASSERT_TRUE(broken) << c.name;
    EXPECT_EQ(broken->line, c.line) << c.name;
    EXPECT_EQ(broken->sentence, c.sentence) << c.name;
    std::optional<BrokenRule> byContent = brokenReleaseRule(release, kTestHost);
    ASSERT_TRUE(byContent) << c.name;
    EXPECT_EQ(byContent->line, c.line) << c.name;
  }
}

TEST(LauncherRulesTest, AStoredManifestIsNotHeldToItsExpiry) {
  Release release = sampleRelease();
  release.expires_at = "2020-01-01T00:00:00.000Z";
  const std::string document = signedManifest(release);
  ASSERT_EQ(launcherSentence(document, false), "");
  EXPECT_FALSE(brokenRule(document, testPublisher(), false));
  release.expires_at = "2020-01-01";
  EXPECT_EQ(brokenReleaseRule(release, kTestHost, false)->sentence, kIncompatible);
}

TEST(LauncherRulesTest, NameTheEnvelopesBrokenRule) {
  const std::string good = signedManifest(sampleRelease());
  const Envelope envelope = decodeEnvelope(good);
  auto document = [](const std::string& payload, const std::string& signature) {
    return toJson(Envelope{payload, signature}).dump();
  };
  std::string notDer = encodeBase64("not a signature");
  Release large = sampleRelease();
  large.notes = std::string(kLargestManifest, 'n');
  struct EnvelopeCase {
    std::string document;
    std::string line;
  };
  for (const EnvelopeCase& c : {
           EnvelopeCase{signedManifest(large), "the manifest is " +
                                                   std::to_string(signedManifest(large).size()) +
                                                   " bytes; the launcher reads at most 65535"},
           EnvelopeCase{document(" " + envelope.payload, envelope.signature),
                        "payload is not strict base64 (padded, no spaces or line breaks)"},
           EnvelopeCase{document(envelope.payload, envelope.signature + "\n"),
                        "signature is not strict base64 (padded, no spaces or line breaks)"},
           EnvelopeCase{document(envelope.payload, notDer),
                        "signature is not a DER ECDSA signature"},
           EnvelopeCase{signedManifest(sampleRelease(), testing::otherKeys()),
                        "the signature does not verify with the public key (SHA-256 fingerprint " +
                            publicKeyFingerprint(testing::releaseKeys().publicKeyPem) +
                            "): another key signed it, or the payload was changed"},
       }) {
    const std::string sentence = launcherSentence(c.document);
    ASSERT_NE(sentence, "") << c.line;
    std::optional<BrokenRule> broken = brokenRule(c.document, testPublisher());
    ASSERT_TRUE(broken) << c.line;
    EXPECT_EQ(broken->line, c.line);
    EXPECT_EQ(broken->sentence, sentence) << c.line;
  }
}

}  // namespace
}  // namespace brisvale
