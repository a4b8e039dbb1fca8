// The strict base64 decoder: any text, accepted only as the one canonical encoding of its
// bytes.
#include "manifest/base64.hpp"

#include "fuzz/fuzz_target.hpp"

using brisvale::decodeBase64;
using brisvale::encodeBase64;
using brisvale::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = brisvale::fuzz::bytesOf(data, size);
  if (auto bytes = decodeBase64(text)) {
    require(encodeBase64(*bytes) == text, "an accepted text is the encoding of what it decodes to");
  }
  // The same input taken as bytes to encode.
  auto back = decodeBase64(encodeBase64(text));
  require(back && *back == text, "every encoding decodes back to its bytes");
  return 0;
}
