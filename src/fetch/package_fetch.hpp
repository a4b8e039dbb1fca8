// Bringing a release package to the install's stage with as few bytes from the network as
// the publisher's chunk index and the installed build allow, continuing an earlier download
// of the same package where one was cut off. Whatever way the bytes come, the file handed
// over is meant to be the package the manifest names, and the install's own checks (size,
// hash, listing, unpacking, seal) decide whether it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fetch/download.hpp"
#include "fetch/seed_scan.hpp"
#include "log/event_log.hpp"
#include "manifest/release.hpp"
#include "platform/http.hpp"

namespace brisvale {

// The package as the verified release names it.
struct PackageOffer {
  std::string url;
  std::int64_t bytes = 0;
  std::string sha256;
  std::optional<PackageDelta> delta;
};

// Where a fetch may keep and find bytes.
struct PackagePlaces {
  // The one folder that keeps an unfinished download, as "SHA256.zip" named by the
  // package's hash, between installs. Made when missing; anything else in it is removed.
  std::filesystem::path kept;
  // Files that may hold chunks of the package: the installed build's. Read only.
  std::vector<SeedFile> seeds;
};

// How the bytes came, for the caller's records and the tests.
struct FetchReport {
  bool byChunks = false;            // assembled from the index, seeds and ranges
  std::int64_t reused = 0;          // bytes of chunks kept from an earlier download
  std::int64_t seeded = 0;          // bytes of chunks copied or deflated again from the seeds
  std::int64_t fetched = 0;         // body bytes received, ranges and whole downloads
  std::int64_t resumedFrom = 0;     // where a plain download continued, 0 when it started afresh
  std::vector<std::string> faults;  // why the chunked way or a continuation was given up
  // The SHA-256 of the file handed over, as 64 lowercase hexadecimal digits, computed on
  // its bytes as they were put in place or read back there: the caller's hash test needs
  // no pass of its own over the package.
  std::string sha256;
};

// Brings the package of `offer` to `destination`, which must not exist, and reports the
// bytes it fetches (FetchedBytes) as they arrive.
//
// With a usable "delta" (its index fetched from the package URL with ".cidx" appended,
// exactly the size and SHA-256 the release names, readable, and describing this very
// package), the package is put together in the kept file: chunks already there from an
// earlier attempt and chunks found in the seeds' files are re-hashed and taken, so are the
// chunks of deflated members that a seed with the content a recipe names deflates to again
// (remadeDeflated), inline bytes come from the index, and the rest is fetched as ranges
// (missing chunks closer than kMergeGap merged, at most 8 MiB a request; the first range
// alone until the server has answered it as asked), each fetched chunk hashed, a wrong one
// fetched once more. The assembled file must then have the package's SHA-256. The index is
// kept in a file without a name beside the kept download and read from there as it is used.
// With no seeds and nothing kept (a first install) the index could only cost bytes: it is
// not asked for, and the package is downloaded whole.
//
// Any fault on that way (no index, a broken or foreign one, a server without exact ranges, a
// chunk wrong twice, more than half the package to fetch, the final hash) falls back to the
// plain download of the whole package, in the same call: continued with a range from what
// the kept file verifiably holds at its start (then the whole file's SHA-256 decides, and a
// mismatch means one fresh download), or fresh. After a fault of the server on ranges or the
// index (a refused range, a broken connection, a stall, a drip slower than the setup's
// extrasBytesPerSecond) it is always fresh, by one plain request. The plain download fails as
// Download does. However many requests it takes, the call's transfer has one total limit,
// the setup's downloadTimeout, counted from the call's start.
//
// An interrupted call leaves what arrived in the kept file for the next call with the same
// package; nothing from it is trusted that the chunk hashes or the final SHA-256 do not
// prove. Blocks; `progress` is called on the calling thread. A stop requested on `stop` ends
// the call soon, wherever it is, with platform::cancelled(), what arrived kept.
//
// `events` records the way the bytes came as it goes: each fallback with its reason, when it
// happens, and at the end how many bytes were reused, seeded and fetched.
FetchReport fetchPackage(const PackageOffer& offer, const std::filesystem::path& destination,
                         const PackagePlaces& places, const FetchProgress& progress,
                         const platform::HttpSetup& http, const std::stop_token& stop = {},
                         const EventLog& events = {});

// As fetchPackage, but the package stays where it was put together, in the kept file
// (keptPackage), for the install to check and unpack it there: an install cut off after
// the package arrived whole then finds it again, checks its size and SHA-256 and fetches
// nothing. It stays until discardKept, or until a fetch of another package.
FetchReport fetchKeptPackage(const PackageOffer& offer, const PackagePlaces& places,
                             const FetchProgress& progress, const platform::HttpSetup& http,
                             const std::stop_token& stop = {}, const EventLog& events = {});

}  // namespace brisvale
