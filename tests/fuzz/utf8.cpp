// The UTF-8 decoder: any bytes, well-formed text out.
#include "archive/utf8.hpp"

#include <unicode/unistr.h>

#include <string>

#include "fuzz/fuzz_target.hpp"

using namespace brisvale;

namespace {

std::string asciiOf(std::string_view text) {
  std::string ascii;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) {
      ascii += c;
    }
  }
  return ascii;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytesOf(data, size);
  const std::string text = decodedUTF8(std::string(bytes));
  fuzz::require(decodedUTF8(text) == text, "decoded text is well-formed");
  // ICU's own conversion through UTF-16 leaves well-formed text as it is.
  std::string again;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUTF8String(again);
  fuzz::require(again == text, "decoded text is well-formed by ICU's reading too");
  // A fault never swallows or makes an ASCII byte: a "/" or "." stays where it was.
  fuzz::require(asciiOf(text) == asciiOf(bytes), "the ASCII bytes pass unchanged");
  return 0;
}
