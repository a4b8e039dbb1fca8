// The envelope reader: any document, an envelope or the JSON library's own exception.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_target.hpp"
#include "manifest/release.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Envelope envelope;
  try {
    envelope = decodeEnvelope(fuzz::bytesOf(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  fuzz::require(decodeEnvelope(toJson(envelope).dump()) == envelope,
                "an envelope reads back from its JSON form");
  return 0;
}
