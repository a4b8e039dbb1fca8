#include "archive/utf8.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace brisvale {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Whether the 8 bytes at `at` are all ASCII.
bool asciiWord(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return (word & 0x8080808080808080U) == 0;
}

}  // namespace

std::string decodedUTF8(std::string bytes) {
  // Well-formed text, nearly all of any tool's output, is passed over eight ASCII bytes at
  // a time and copied only from its first fault on; converting through UTF-16 instead cost
  // more than reading a large listing. ICU's U8_NEXT judges each non-ASCII sequence and
  // steps over exactly one maximal subpart of an ill-formed one.
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  std::string text;
  bool faulty = false;
  std::size_t copied = 0;  // bytes before this are in `text`
  std::size_t i = 0;
  while (i < length) {
    if (length - i >= 8 && asciiWord(bytes.data() + i)) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      if (!faulty) {
        faulty = true;
        text.reserve(length + 2);
      }
      text.append(bytes, copied, start - copied);
      text += kReplacement;
      copied = i;
    }
  }
  if (!faulty) {
    return bytes;
  }
  text.append(bytes, copied, length - copied);
  return text;
}

}  // namespace brisvale
