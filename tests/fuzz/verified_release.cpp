// verifiedRelease with a fixed test key, so that signatures can verify and the release
// rules behind them are reached. The first byte of an input chooses the mode:
//   bit 0 clear: the rest is a whole manifest document, as fetched;
//   bit 0 set:   the rest is a payload, which is signed here with the trusted key;
//   bit 1:       whether the manifest must be fresh (as fetched) or not (as stored);
//   bit 2:       whether the launcher also trusts the key as a root key, so that a document's
//                "certificate" is read and, signed with it, proven.
// The committed corpus holds documents signed with this key.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "publish/signing.hpp"

using namespace brisvale;

namespace {

// A key made for this target alone; nothing else trusts it.
constexpr char kPrivateKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgrb46Jrw6gtQKIKrj
38uiKzdvMVBdnwwdxRSTnv7smaqhRANCAATNw8eGYZmS5/DAvwlxlzev4m89Sysq
P2cqaLg+kD2OpDUR8d+XGmjXLo+zfQXTx9zkxFtkxQ98xznRhHb73PRn
-----END PRIVATE KEY-----
)";
constexpr char kPublicKey[] = R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEzcPHhmGZkufwwL8JcZc3r+JvPUsr
Kj9nKmi4PpA9jqQ1EfHflxpo1y6Ps30F08fc5MRbZMUPfMc50YR2+9z0Zw==
-----END PUBLIC KEY-----
)";
constexpr char kHost[] = "cdn.brisvale.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool signHere = (data[0] & 1) != 0;
  const bool fresh = (data[0] & 2) != 0;
  const bool roots = (data[0] & 4) != 0;
  std::string_view rest = fuzz::bytesOf(data + 1, size - 1);
  const std::string document = signHere ? signedDocument(rest, kPrivateKey) : std::string(rest);
  Publisher publisher{
      .host = kHost, .releasePublicKey = kPublicKey, .websiteURL = std::string("https://") + kHost};
  if (roots) {
    publisher.rootPublicKeys = {kPublicKey};
  }
  Release release;
  try {
    release = verifiedRelease(document, publisher, fresh);
  } catch (const UpdateFailure& failure) {
    fuzz::require(!signHere || document.size() > kLargestManifest ||
                      failure.kind() != FailureKind::signatureInvalid,
                  "a payload signed with the trusted key passes the signature check");
    return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  fuzz::require(release.schema == 1 && release.platform == "macos-arm64" && release.build >= 0,
                "an accepted release is of this launcher's schema and platform");
  if (release.available) {
    fuzz::require(release.url && allowedURL(*release.url, kHost) &&
                      release.entry == "NewGame.app" && release.sha256 && release.bytes &&
                      release.unpacked_bytes,
                  "an accepted release offering a build names a package the launcher may fetch");
  }
  return 0;
}
