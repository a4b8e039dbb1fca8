// The code seal's payload reader: any signed payload.
#include "seal/seal_listing.hpp"

#include <algorithm>
#include <string>

#include "archive/zip_check.hpp"
#include "fuzz/fuzz_target.hpp"
#include "manifest/release.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SealListing listing;
  try {
    listing = readSealListing(fuzz::bytesOf(data, size));
  } catch (const UpdateFailure& failure) {
    fuzz::require(
        failure.message().starts_with("安装校验失败：Contents/_CodeSignature/CodeResources: "),
        "a refused seal names the seal file");
    return 0;
  }
  // What the bundle check relies on: safe names, folders in order without repeats.
  fuzz::require(std::adjacent_find(listing.folders.begin(), listing.folders.end(),
                                   [](const std::string& a, const std::string& b) {
                                     return !(a < b);
                                   }) == listing.folders.end(),
                "listed folders are sorted without repeats");
  fuzz::require(std::all_of(listing.folders.begin(), listing.folders.end(),
                            [](const std::string& path) { return validEntry(path); }),
                "listed folders have safe names");
  for (const auto& [path, file] : listing.files) {
    fuzz::require(validEntry(path) && file.sha256.size() == 64, "listed files are well-formed");
  }
  return 0;
}
