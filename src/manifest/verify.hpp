// The one gate through which every release manifest passes, fetched or stored.
#pragma once

#include <string>
#include <string_view>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "manifest/update_failure.hpp"

namespace brisvale {

inline constexpr std::size_t kLargestManifest = 65535;
// The largest `bytes` and `unpacked_bytes` a release may name: just under 50 and 100 GiB.
inline constexpr std::int64_t kLargestPackage = 53'687'091'199;
inline constexpr std::int64_t kLargestUnpacked = 107'374'182'399;
// A rollout's share is in basis points: this many is every install.
inline constexpr std::int64_t kFullShare = 10'000;
// The most builds one release may withdraw, and the longest rollout id.
inline constexpr std::size_t kMostWithdrawn = 1'000;
inline constexpr std::size_t kLongestRolloutId = 64;

// Decodes a signed envelope document and proves its signature with `publicKeyPem`,
// returning the payload bytes exactly as they were signed. JSON errors pass up as the JSON
// library's own; every base64, key and signature failure is `signatureFailure`.
std::string verifiedPayload(std::string_view document, std::string_view publicKeyPem,
                            const UpdateFailure& signatureFailure);

// A proven manifest: its release, and the epoch of the key that signed it: the certificate's
// `key_epoch`, or 0 for the built-in release key.
struct VerifiedManifest {
  Release release;
  std::int64_t keyEpoch = 0;
};

// Proves a manifest document as verifiedRelease does. With root keys in `publisher`, a
// document carrying a "certificate" is proven with the key the certificate vouches for, once
// a root key's signature proves the certificate (its expiry enforced only with `fresh`);
// without root keys the member is ignored. Every certificate failure is signatureInvalid,
// but a member of the wrong form, which gives the JSON library's error.
VerifiedManifest verifiedManifest(std::string_view data, const Publisher& publisher,
                                  bool fresh = true);

// Proves a manifest document and returns the release it carries. With `fresh` the manifest
// must not have expired; stored manifests are read with `fresh` false, so an installed
// build stays usable after its manifest has expired. The optional members "candidate" and
// "withdrawn", where present, must be of their exact form (controlValid); any flaw in them,
// of JSON type or of value, refuses the content with contentInvalid.
Release verifiedRelease(std::string_view data, const Publisher& publisher, bool fresh = true);

// Whether `text` is a SHA-256 in the one form manifests and code seals carry and fileHash
// writes: exactly 64 lower-case hexadecimal digits.
bool isLowerHexHash(std::string_view text);

// Whether `text` is an acceptable package address: https, exactly `host`, no port, no user
// information, query or fragment (empty ones included), and a decoded path of the form
// /releases/packages/NAME.zip with NAME of ASCII letters, digits, ".", "_" and "-".
bool allowedURL(std::string_view text, std::string_view host);

// The same rules for a candidate manifest's address, with the folder /releases/candidates/
// and the suffix .json in place of /releases/packages/ and .zip.
bool allowedCandidateURL(std::string_view text, std::string_view host);

// Whether `rolloutId` is 1 to kLongestRolloutId characters of A-Z a-z 0-9 . _ -.
bool validRolloutId(std::string_view rolloutId);

// Whether the release's "candidate" and "withdrawn" members, when present, hold values the
// launcher can act on: a candidate address by allowedCandidateURL, a lower-case SHA-256, a
// size of 1 to kLargestManifest bytes, a valid rollout id and a share of 0 to kFullShare;
// at most kMostWithdrawn builds withdrawn, each 0 or greater.
bool controlValid(const Release& release, std::string_view host);

// Whether the publisher's signed release lists `build` among the builds it takes back.
bool isWithdrawn(const Release& release, std::int64_t build);

}  // namespace brisvale
