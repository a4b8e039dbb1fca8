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
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t full = text.size() - (padding == 0 ? 0 : 4);
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint32_t quantum = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t value = kValues[static_cast<unsigned char>(text[i + j])];
      if (value == kInvalid) {
        return std::nullopt;
      }
      quantum = quantum << 6 | value;
    }
    out += static_cast<char>(quantum >> 16);
    out += static_cast<char>(quantum >> 8 & 0xff);
    out += static_cast<char>(quantum & 0xff);
  }
  if (padding != 0) {
    // The last quantum carries one or two bytes; its unused low bits must be zero.
    const std::size_t i = full;
    const std::size_t digits = 4 - padding;
    std::uint32_t quantum = 0;
    for (std::size_t j = 0; j < digits; ++j) {
      std::uint8_t value = kValues[static_cast<unsigned char>(text[i + j])];
      if (value == kInvalid) {
        return std::nullopt;
      }
      quantum = quantum << 6 | value;
    }
    if (padding == 2) {
      if ((quantum & 0x0f) != 0) {
        return std::nullopt;
      }
      out += static_cast<char>(quantum >> 4);
    } else {
      if ((quantum & 0x03) != 0) {
        return std::nullopt;
      }
      out += static_cast<char>(quantum >> 10);
      out += static_cast<char>(quantum >> 2 & 0xff);
    }
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t quantum = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[quantum >> 18];
    out += kAlphabet[quantum >> 12 & 0x3f];
    out += kAlphabet[quantum >> 6 & 0x3f];
    out += kAlphabet[quantum & 0x3f];
  }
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
