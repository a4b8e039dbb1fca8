// The name listing check: any output of "unzip -Z -1", decoded as the tool runner does.
#include <string>

#include "archive/utf8.hpp"
#include "archive/zip_check.hpp"
#include "fuzz/fuzz_target.hpp"
#include "manifest/release.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string listing = decodedUTF8(std::string(fuzz::bytesOf(data, size)));
  try {
    std::size_t entries = checkedNames(listing);
    fuzz::require(entries >= 1 && entries <= kMostEntries, "an accepted listing counts its names");
  } catch (const UpdateFailure& failure) {
    fuzz::require(failure.message() == kUnsafePath, "a refused name listing is an unsafe path");
  }
  return 0;
}
