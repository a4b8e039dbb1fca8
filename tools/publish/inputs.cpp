/*
 * Reads the files a publishing command is given and refuses the wrong kind with a message that
 * names the path and what was found there. Each specific reader goes through readInputFile,
 * inspects the content by key description, leading bytes or JSON members, and returns the text
 * unchanged. Refusals are thrown as std::runtime_error, so a caller that gets a value back knows
 * these checks passed.
 */
#include "publish/inputs.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "platform/files.hpp"
#include "publish/signing.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using Kind = KeyDescription::Kind;

// Being noreturn lets the switch cases below end in a call to it without a break.
[[noreturn]] void refuse(const fs::path& path, const std::string& problem) {
  throw std::runtime_error(path.string() + " " + problem);
}

// Local file headers and the end record of an empty archive: how every zip file begins.
bool looksLikeZip(std::string_view bytes) {
  return bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06");
}

// The JSON object `bytes` holds, or a discarded value when it holds none.
nlohmann::json objectIn(std::string_view bytes) {
  // The last argument turns parse exceptions off; bad text yields a discarded value, for which
  // contains() is false, so both tests below answer no.
  nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  return value.is_object() ? value : nlohmann::json(nlohmann::json::value_t::discarded);
}

bool isEnvelope(const nlohmann::json& object) {
  return object.contains("payload") && object.contains("signature");
}

// The payload test keeps a signed envelope that also has a schema member from being taken for a
// release.
bool isRelease(const nlohmann::json& object) {
  return object.contains("schema") && !object.contains("payload");
}

[[noreturn]] void refuseKeyType(const fs::path& path, const KeyDescription& key, const char* half) {
  refuse(path, std::string("holds a ") + half + " key of type " + key.type +
                   "; the launcher accepts only ECDSA P-256 (prime256v1) keys");
}

}  // namespace

std::string readInputFile(const fs::path& path) {
  std::error_code error;
  // The error overload does not throw: a path that does not exist counts as no folder and goes on
  // to readFile.
  if (fs::is_directory(path, error)) {
    refuse(path, "is a folder, not a file");
  }
  return platform::readFile(path);
}

// Checks only that the path is no folder and that its parent exists; nothing is created or opened
// here.
void checkOutputFile(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    refuse(path, "is a folder: give the name of a file to write");
  }
  // A bare name such as key.pem has an empty parent path, which stands for the current folder.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::is_directory(folder, error)) {
    throw std::runtime_error("cannot write " + path.string() + ": there is no folder " +
                             folder.string());
  }
}

std::string readPrivateKeyFile(const fs::path& path) {
  std::string pem = readInputFile(path);
  KeyDescription key = describeKey(pem);
  switch (key.kind) {
    case Kind::none:
      refuse(path, "holds no PEM private key");
    case Kind::encryptedPrivate:
      refuse(path,
             "holds an encrypted private key, and brisvale-publish never asks for a passphrase: "
             "give it the key unencrypted, as keygen writes it");
    case Kind::publicKey:
      refuse(path,
             "holds a public key; this needs the private key (keygen wrote it beside "
             "the public one)");
    case Kind::privateKey:
      break;
  }
  // Checked after the kind, so a public or encrypted key is reported as such and not by its type.
  if (!key.p256) {
    refuseKeyType(path, key, "private");
  }
  return pem;
}

std::string readPublicKeyFile(const fs::path& path) {
  std::string pem = readInputFile(path);
  KeyDescription key = describeKey(pem);
  // Both private kinds share one refusal here, while readPrivateKeyFile tells them apart because
  // its advice differs.
  switch (key.kind) {
    case Kind::none:
      refuse(path, "holds no PEM public key");
    case Kind::encryptedPrivate:
    case Kind::privateKey:
      refuse(path,
             std::string("holds ") +
                 (key.kind == Kind::privateKey ? "a private key" : "an encrypted private key") +
                 "; this needs the public key (keygen wrote it beside the private one)");
    case Kind::publicKey:
      break;
  }
  if (!key.p256) {
    refuseKeyType(path, key, "public");
  }
  return pem;
}

std::string readReleaseFile(const fs::path& path) {
  std::string bytes = readInputFile(path);
  if (looksLikeZip(bytes)) {
    refuse(path, "is a zip archive, not a release JSON");
  }
  // Only a recognised envelope is refused; text that is not JSON, or lacks release members, is
  // returned as it is for the caller to judge.
  if (isEnvelope(objectIn(bytes))) {
    refuse(path,
           "is a signed manifest already; sign takes the release JSON (verify prints the "
           "release a manifest carries)");
  }
  return bytes;
}

std::string readManifestFile(const fs::path& path) {
  std::string bytes = readInputFile(path);
  if (looksLikeZip(bytes)) {
    refuse(path, "is a zip archive, not a manifest document");
  }
  // The reverse mix-up of readReleaseFile: an object with a schema and no payload has not been
  // signed yet. Other content is returned unjudged.
  if (isRelease(objectIn(bytes))) {
    refuse(path, "is a release JSON, not a signed manifest: sign it first");
  }
  return bytes;
}

}  // namespace brisvale
