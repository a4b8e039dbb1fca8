// Reading what a publisher hands the tool. A file of the wrong kind (a folder, a zip where a
// manifest belongs, a public key where the private one is needed, an encrypted key, a key
// the launcher cannot use) is refused with a sentence naming the file and what it holds,
// never with a reader's raw text. Refusals throw std::runtime_error; a file that cannot be
// read throws the file system's error, naming it.
#pragma once

#include <filesystem>
#include <string>

namespace brisvale {

// The bytes of the file at `path`.
std::string readInputFile(const std::filesystem::path& path);

// Refuses to write to `path` when it is a folder or its folder does not exist, before any
// work is done; otherwise the error would name a temporary file beside it.
void checkOutputFile(const std::filesystem::path& path);

// The PEM text of an unencrypted P-256 private key or of a P-256 public key.
std::string readPrivateKeyFile(const std::filesystem::path& path);
std::string readPublicKeyFile(const std::filesystem::path& path);

// The bytes of a release JSON file to sign; refuses a zip and a document signed already.
std::string readReleaseFile(const std::filesystem::path& path);

// The bytes of a manifest document; refuses a zip and an unsigned release JSON.
std::string readManifestFile(const std::filesystem::path& path);

}  // namespace brisvale
