// The envelope reader: any document, an envelope or the JSON library's own exception.
#include "fuzz/read_back.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisvale::fuzz::requireReadsBack(brisvale::decodeEnvelope, brisvale::fuzz::bytesOf(data, size));
  return 0;
}
