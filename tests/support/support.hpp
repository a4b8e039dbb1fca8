// What most tests need: fresh keys, signed manifests, temporary folders and a way to run a
// program and see what it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "publish/signing.hpp"

namespace brisvale {
// Readable test failures for the records.
void PrintTo(const Release& release, std::ostream* out);
}  // namespace brisvale

namespace brisvale::testing {

inline constexpr char kTestHost[] = "cdn.brisvale.test";

// One key pair per test process: generating keys costs far more than using them.
const KeyPair& releaseKeys();
// The code-signing key pair that seals test bundles.
const KeyPair& codeKeys();
// A second, unrelated key pair, for signatures the launcher must refuse.
const KeyPair& otherKeys();

// A publisher for kTestHost trusting releaseKeys() and codeKeys().
Publisher testPublisher();

// An expiry `offset` from now in the manifest's date form, e.g. "2026-12-22T10:00:00.000Z".
std::string expiryIn(std::chrono::seconds offset);

// A valid release offering a package: build `build`, expiring in a day.
Release sampleRelease(std::int64_t build = 5);

// The release's JSON text as a signer writes it.
std::string payloadOf(const Release& release);

// A manifest document for `release` (or for raw payload bytes), signed by `keys`.
std::string signedManifest(const Release& release, const KeyPair& keys = releaseKeys());
std::string signedPayload(std::string_view payload, const KeyPair& keys = releaseKeys());

// A fresh folder, removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable, or with nothing unsets it, for the object's life; then what
// was there before comes back.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value);
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);

// `size` bytes that do not compress, the same for the same `seed`.
std::string randomBytes(std::size_t size, std::uint64_t seed);
std::string readFile(const std::filesystem::path& path);

struct ProgramResult {
  int exitStatus = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (no shell) and waits for it.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

// The last non-empty line of `text`.
std::string lastLine(std::string_view text);

// The process id a child wrote into `file` as a line, once it is there, waiting up to ten
// seconds; 0 when it never came.
pid_t writtenPid(const std::filesystem::path& file);

}  // namespace brisvale::testing
