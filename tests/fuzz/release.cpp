// The release reader: any payload, a release or the JSON library's own exception.
#include "manifest/release.hpp"

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Release release;
  try {
    release = decodeRelease(fuzz::bytesOf(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  fuzz::require(decodeRelease(toJson(release).dump()) == release,
                "a release reads back from its JSON form");
  return 0;
}
