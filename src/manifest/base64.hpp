#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisvale {

// Strict RFC 4648 base64: the standard alphabet, padding required, nothing else allowed
// (no whitespace, no line breaks) and only the canonical encoding of each byte string, so
// every byte string has exactly one accepted text. Returns nothing for any other input.
// Written here because OpenSSL's decoders skip whitespace and accept non-zero pad bits.
std::optional<std::string> decodeBase64(std::string_view text);

std::string encodeBase64(std::string_view bytes);

}  // namespace brisvale
