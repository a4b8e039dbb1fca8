/*
 * Turns JSON into the manifest's value records and writes the records back. The decode functions
 * parse their text, check that the top value is an object and pull its members out through small
 * typed readers, which throw the JSON library's exceptions. The lookup helpers hand back
 * references and pointers into the parsed tree, so that tree has to outlive them; the finished
 * records own copies of their strings. Ranges, URLs, dates and hashes are not judged here.
 */
#include "manifest/release.hpp"

#include <limits>

namespace brisvale {
namespace {

using nlohmann::json;

// Hands the same reference back, so a call can wrap an argument in place. Without this test find()
// would report nothing found in an array, and the error would speak of missing members instead of
// the wrong type.
const json& objectOf(const json& value) {
  if (!value.is_object()) {
    throw json::type_error::create(
        302, std::string("type must be object, but is ") + value.type_name(), &value);
  }
  return value;
}

// The member, or nullptr when it is missing or null.
const json* optionalMember(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return nullptr;
  }
  return &*found;
}

// The error tells the two cases apart: 403 for no such key, 302 for a null. The reference points
// into `object` and is good only as long as that tree is.
const json& requiredMember(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) {
    throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
  }
  if (found->is_null()) {
    throw json::type_error::create(302, std::string("member '") + key + "' must not be null",
                                   &*found);
  }
  return *found;
}

[[noreturn]] void wrongType(const json& value, const char* key, const char* expected) {
  throw json::type_error::create(
      302,
      std::string("member '") + key + "' must be " + expected + ", but is " + value.type_name(),
      &value);
}

std::string stringOf(const json& value, const char* key) {
  if (!value.is_string()) {
    wrongType(value, key, "string");
  }
  return value.get<std::string>();
}

bool booleanOf(const json& value, const char* key) {
  if (!value.is_boolean()) {
    wrongType(value, key, "boolean");
  }
  return value.get<bool>();
}

// is_number_integer() is true for unsigned values too, so the unsigned case is taken first, where
// its range can be checked. 7 leaves through the first branch, -3 through the second, and 7.0,
// like a string, reaches wrongType.
std::int64_t integerOf(const json& value, const char* key) {
  // The parser stores a non-negative literal as unsigned, a negative one as signed, and
  // anything with a fraction, an exponent or beyond 64 bits as floating point.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // 9223372036854775807 still passes; 9223372036854775808 fits the unsigned type but not the
    // signed result, so it is refused before the cast.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw json::out_of_range::create(
          406, std::string("member '") + key + "' is outside the signed 64-bit range", &value);
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  wrongType(value, key, "an integer");
}

// Absence is forgiven, a wrong type is not: {"url": 5} throws rather than reading as no URL.
std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* value = optionalMember(object, key);
  return value == nullptr ? std::nullopt : std::optional(stringOf(*value, key));
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key) {
  const json* value = optionalMember(object, key);
  return value == nullptr ? std::nullopt : std::optional(integerOf(*value, key));
}

std::optional<PackageDelta> deltaOf(const json& object) {
  const json* value = optionalMember(object, "delta");
  if (value == nullptr) {
    return std::nullopt;
  }
  const json& delta = objectOf(*value);
  // The version is read before the rest, so a delta with "v": 2 gives nothing whatever its other
  // members look like. A delta without "v", or with one that is not an integer, still throws.
  if (integerOf(requiredMember(delta, "v"), "v") != 1) {
    return std::nullopt;
  }
  return PackageDelta{
      .bytes = integerOf(requiredMember(delta, "bytes"), "bytes"),
      .sha256 = stringOf(requiredMember(delta, "sha256"), "sha256"),
      .chunk_min = integerOf(requiredMember(delta, "chunk_min"), "chunk_min"),
      .chunk_avg = integerOf(requiredMember(delta, "chunk_avg"), "chunk_avg"),
      .chunk_max = integerOf(requiredMember(delta, "chunk_max"), "chunk_max"),
  };
}

}  // namespace

// `object` may be a whole release or one holding just the release-control members, as
// verifiedManifest passes it. A share of -1 gets through here and is left to controlValid.
std::optional<ReleaseCandidate> candidateOf(const json& object) {
  const json* value = optionalMember(objectOf(object), "candidate");
  if (value == nullptr) {
    return std::nullopt;
  }
  const json& candidate = objectOf(*value);
  const json& rollout = objectOf(requiredMember(candidate, "rollout"));
  return ReleaseCandidate{
      .url = stringOf(requiredMember(candidate, "url"), "url"),
      .sha256 = stringOf(requiredMember(candidate, "sha256"), "sha256"),
      .bytes = integerOf(requiredMember(candidate, "bytes"), "bytes"),
      .rollout_id = stringOf(requiredMember(rollout, "id"), "id"),
      .share = integerOf(requiredMember(rollout, "share"), "share"),
  };
}

// An empty array gives an engaged, empty vector, which is a different record from an absent member
// and is written back as []. One bad element, such as null or 7.5, fails the whole list.
std::optional<std::vector<std::int64_t>> withdrawnOf(const json& object) {
  const json* value = optionalMember(objectOf(object), "withdrawn");
  if (value == nullptr) {
    return std::nullopt;
  }
  if (!value->is_array()) {
    wrongType(*value, "withdrawn", "an array");
  }
  std::vector<std::int64_t> builds;
  builds.reserve(value->size());
  for (const json& build : *value) {
    builds.push_back(integerOf(build, "withdrawn"));
  }
  return builds;
}

Envelope envelopeFromJson(const json& value) {
  const json& object = objectOf(value);
  return Envelope{
      .payload = stringOf(requiredMember(object, "payload"), "payload"),
      .signature = stringOf(requiredMember(object, "signature"), "signature"),
  };
}

// verifiedManifest hands in an object with "candidate" and "withdrawn" already taken out, so on
// that path the last two fields come back empty and are filled in later.
Release releaseFromJson(const json& value) {
  const json& object = objectOf(value);
  return Release{
      .schema = integerOf(requiredMember(object, "schema"), "schema"),
      .platform = stringOf(requiredMember(object, "platform"), "platform"),
      .build = integerOf(requiredMember(object, "build"), "build"),
      .version = stringOf(requiredMember(object, "version"), "version"),
      .available = booleanOf(requiredMember(object, "available"), "available"),
      .expires_at = stringOf(requiredMember(object, "expires_at"), "expires_at"),
      .notes = stringOf(requiredMember(object, "notes"), "notes"),
      .url = optionalString(object, "url"),
      .sha256 = optionalString(object, "sha256"),
      .bytes = optionalInteger(object, "bytes"),
      .unpacked_bytes = optionalInteger(object, "unpacked_bytes"),
      .entry = optionalString(object, "entry"),
      .delta = deltaOf(object),
      .candidate = candidateOf(object),
      .withdrawn = withdrawnOf(object),
  };
}

// `value` has to be a named local because `object` refers into it; a temporary would be gone
// before the members are read.
KeyCertificate decodeKeyCertificate(std::string_view payload) {
  const json value = json::parse(payload);
  const json& object = objectOf(value);
  return KeyCertificate{
      .key_epoch = integerOf(requiredMember(object, "key_epoch"), "key_epoch"),
      .public_key = stringOf(requiredMember(object, "public_key"), "public_key"),
      .expires_at = stringOf(requiredMember(object, "expires_at"), "expires_at"),
  };
}

Envelope decodeEnvelope(std::string_view document) {
  return envelopeFromJson(json::parse(document));
}

Release decodeRelease(std::string_view payload) {
  return releaseFromJson(json::parse(payload));
}

nlohmann::ordered_json toJson(const Envelope& envelope) {
  return {{"payload", envelope.payload}, {"signature", envelope.signature}};
}

// ordered_json keeps members in the order they are inserted, so the order of these statements is
// the order in the text. Moving one changes the output's bytes.
nlohmann::ordered_json toJson(const Release& release) {
  nlohmann::ordered_json out;
  out["schema"] = release.schema;
  out["platform"] = release.platform;
  out["build"] = release.build;
  out["version"] = release.version;
  out["available"] = release.available;
  out["expires_at"] = release.expires_at;
  out["notes"] = release.notes;
  if (release.url) {
    out["url"] = *release.url;
  }
  if (release.sha256) {
    out["sha256"] = *release.sha256;
  }
  if (release.bytes) {
    out["bytes"] = *release.bytes;
  }
  if (release.unpacked_bytes) {
    out["unpacked_bytes"] = *release.unpacked_bytes;
  }
  if (release.entry) {
    out["entry"] = *release.entry;
  }
  if (release.delta) {
    // The record carries no version: deltaOf yields one for version 1 alone. The 1 is written back
    // here, and without it deltaOf would throw on this output.
    out["delta"] = {
        {"v", 1},
        {"bytes", release.delta->bytes},
        {"sha256", release.delta->sha256},
        {"chunk_min", release.delta->chunk_min},
        {"chunk_avg", release.delta->chunk_avg},
        {"chunk_max", release.delta->chunk_max},
    };
  }
  if (release.candidate) {
    out["candidate"] = {
        {"url", release.candidate->url},
        {"sha256", release.candidate->sha256},
        {"bytes", release.candidate->bytes},
        {"rollout", {{"id", release.candidate->rollout_id}, {"share", release.candidate->share}}},
    };
  }
  if (release.withdrawn) {
    out["withdrawn"] = *release.withdrawn;
  }
  return out;
}

nlohmann::ordered_json toJson(const KeyCertificate& certificate) {
  return {{"key_epoch", certificate.key_epoch},
          {"public_key", certificate.public_key},
          {"expires_at", certificate.expires_at}};
}

}  // namespace brisvale
