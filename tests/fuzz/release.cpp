// The release reader: any payload, a release or the JSON library's own exception.
#include "fuzz/read_back.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisvale::fuzz::requireReadsBack(brisvale::decodeRelease, brisvale::fuzz::bytesOf(data, size));
  return 0;
}
