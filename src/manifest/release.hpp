// The value records at the bottom of the system and their JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale {

// The signed wrapper of a manifest: base64 of the release JSON and base64 of a DER ECDSA
// P-256 signature over exactly those decoded bytes.
struct Envelope {
  std::string payload;
  std::string signature;

  bool operator==(const Envelope&) const = default;
};

// What a root key vouches for: that `public_key` (SubjectPublicKeyInfo PEM of a P-256 key)
// signs the publisher's releases from `key_epoch` (1 and up) on, until `expires_at` (the
// release's date form). It travels as the payload of a "certificate" member of the manifest
// document, an object of the envelope's own form whose signature is a root key's.
struct KeyCertificate {
  std::int64_t key_epoch = 0;
  std::string public_key;
  std::string expires_at;

  bool operator==(const KeyCertificate&) const = default;
};

// The chunk index a publisher offers beside the package ("NAME.zip.cidx"), so that a
// launcher holding an earlier build fetches only the chunks it lacks. Version 1 of the
// member "delta"; the index's own form is chunks/chunk_index.hpp.
struct PackageDelta {
  std::int64_t bytes = 0;  // of the index
  std::string sha256;      // of the index
  std::int64_t chunk_min = 0;
  std::int64_t chunk_avg = 0;
  std::int64_t chunk_max = 0;

  bool operator==(const PackageDelta&) const = default;
};

// A build offered to a share of the installs beside the main release: another signed
// manifest on the publisher's host, named by its exact size and SHA-256, and the rollout
// that decides who is offered it. The member "candidate".
struct ReleaseCandidate {
  std::string url;     // https://HOST/releases/candidates/NAME.json
  std::string sha256;  // of the candidate manifest's exact bytes
  std::int64_t bytes = 0;
  std::string rollout_id;  // "rollout": {"id": ...}
  std::int64_t share = 0;  // "rollout": {"share": ...}, in basis points: 10,000 is everyone

  bool operator==(const ReleaseCandidate&) const = default;
};

// One release manifest, member order as in its memberwise constructor.
struct Release {
  std::int64_t schema = 0;
  std::string platform;
  std::int64_t build = 0;
  std::string version;
  bool available = false;
  std::string expires_at;
  std::string notes;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> bytes;
  std::optional<std::int64_t> unpacked_bytes;
  std::optional<std::string> entry;
  // Not one of the twelve members: an optional member beyond them, which launchers that do
  // not know it ignore like any unlisted member. A "delta" of a version this reader does
  // not know reads as absent; one of version 1 is read by the same rules as the rest.
  std::optional<PackageDelta> delta;
  // Optional members beyond the twelve, too: a staged rollout of a higher build, and the
  // builds the publisher takes back ("withdrawn").
  std::optional<ReleaseCandidate> candidate;
  std::optional<std::vector<std::int64_t>> withdrawn;

  bool operator==(const Release&) const = default;
};

// Decoding judges shape only. A text that is not JSON, a required member missing or null,
// a member of the wrong JSON type, or an integer that is not a whole number in the signed
// 64-bit range throws the JSON library's own exception (nlohmann::json::exception and its
// subclasses), never an UpdateFailure. Unlisted members are ignored.
//
// Integers are read strictly: only a number written without fraction and exponent counts,
// so 7, -3 and 0 are integers while 7.0, 7.5 and 1e3 are refused. A signer never writes
// the other forms, and readers that disagree on them cannot disagree on what we accept.
Envelope decodeEnvelope(std::string_view document);
Release decodeRelease(std::string_view payload);
Envelope envelopeFromJson(const nlohmann::json& value);
Release releaseFromJson(const nlohmann::json& value);
// A certificate's payload, read by the same rules.
KeyCertificate decodeKeyCertificate(std::string_view payload);

// The release-control members of a release object ("candidate", "withdrawn"), each nothing
// when absent or null; one of another form throws the JSON library's error. releaseFromJson
// reads them so; the gate (verifiedRelease) reads them apart from the rest, since a
// malformed one refuses the manifest's content rather than its JSON.
std::optional<ReleaseCandidate> candidateOf(const nlohmann::json& object);
std::optional<std::vector<std::int64_t>> withdrawnOf(const nlohmann::json& object);

// Written out, every required member is present and absent optional members are left out,
// never written as null. Members keep the record's order.
nlohmann::ordered_json toJson(const Envelope& envelope);
nlohmann::ordered_json toJson(const Release& release);
nlohmann::ordered_json toJson(const KeyCertificate& certificate);

}  // namespace brisvale
