/*
 * Turns base64 text into bytes and back, four characters to three bytes at a time. Decoding looks
 * characters up in a reverse table built at compile time from the same alphabet encoding indexes,
 * so the two directions cannot drift apart. It settles the padding first, because that fixes the
 * output size and which quantum needs separate handling. Any refusal drops the partly written
 * output.
 */
#include "manifest/base64.hpp"

#include <array>
#include <cstdint>

namespace brisvale {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  // Characters outside the alphabet keep 0xff, '=' included, so padding anywhere but at the end is
  // refused by the same test as a stray character.
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kValues = makeTable();

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The text is at least four characters long here, so looking two back stays in bounds.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  // Sized exactly, since the writes below go through a raw pointer and check no bounds: "QUI=" has
  // 4 characters and padding 1, giving 4 / 4 * 3 - 1 = 2 bytes.
  std::string out(text.size() / 4 * 3 - padding, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t full = text.size() - (padding == 0 ? 0 : 4);
  // Invalid characters map to 0xff; OR-ing the four values of a quantum sets the top bits
  // only if one of them was invalid, so one test per quantum suffices.
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint32_t a = kValues[in[i]];
    const std::uint32_t b = kValues[in[i + 1]];
    const std::uint32_t c = kValues[in[i + 2]];
    const std::uint32_t d = kValues[in[i + 3]];
    if (((a | b | c | d) & 0xc0) != 0) {
      return std::nullopt;
    }
    const std::uint32_t quantum = a << 18 | b << 12 | c << 6 | d;
    *write++ = static_cast<unsigned char>(quantum >> 16);
    *write++ = static_cast<unsigned char>(quantum >> 8);
    *write++ = static_cast<unsigned char>(quantum);
  }
  if (padding != 0) {
    // The last quantum carries one or two bytes; its unused low bits must be zero, or the
    // same bytes would have a second spelling.
    const std::uint32_t a = kValues[in[full]];
    const std::uint32_t b = kValues[in[full + 1]];
    // With two pads the third character is '=', whose table value would fail the test below, so
    // zero stands in for it.
    const std::uint32_t c = padding == 1 ? kValues[in[full + 2]] : 0;
    if (((a | b | c) & 0xc0) != 0) {
      return std::nullopt;
    }
    const std::uint32_t quantum = a << 18 | b << 12 | c << 6;
    if (padding == 2) {
      // "QQ==" gives 16 and 16, quantum 0x410000, and decodes to "A"; "QR==" gives 0x411000 and is
      // refused.
      if ((quantum & 0xffff) != 0) {
        return std::nullopt;
      }
      *write++ = static_cast<unsigned char>(quantum >> 16);
    } else {
      if ((quantum & 0xff) != 0) {
        return std::nullopt;
      }
      *write++ = static_cast<unsigned char>(quantum >> 16);
      *write++ = static_cast<unsigned char>(quantum >> 8);
    }
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole quanta: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t quantum = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[quantum >> 18];
    out += kAlphabet[quantum >> 12 & 0x3f];
    out += kAlphabet[quantum >> 6 & 0x3f];
    out += kAlphabet[quantum & 0x3f];
  }
  // One or two bytes may be left over. The bits they do not fill stay zero, which is what
  // decodeBase64 demands of a last quantum.
  if (bytes.size() - i == 1) {
    std::uint32_t quantum = at(i) << 16;
    out += kAlphabet[quantum >> 18];
    out += kAlphabet[quantum >> 12 & 0x3f];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t quantum = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[quantum >> 18];
    out += kAlphabet[quantum >> 12 & 0x3f];
    out += kAlphabet[quantum >> 6 & 0x3f];
    out += '=';
  }
  return out;
}

}  // namespace brisvale
