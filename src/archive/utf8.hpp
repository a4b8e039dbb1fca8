#pragma once

#include <string>

namespace brisvale {

// `bytes` read as UTF-8 and written back as well-formed UTF-8. Each ill-formed or cut
// sequence becomes one U+FFFD per maximal subpart, the replacement the Unicode Standard
// recommends (and the WHATWG Encoding Standard requires): a cut three-byte character is
// one U+FFFD, a lone continuation byte or an overlong lead byte is one each. Everything
// well-formed is kept, NUL and a byte-order mark included. Well-formed text is returned in
// the very string it came in, so passing it by std::move copies nothing.
std::string decodedUTF8(std::string bytes);

}  // namespace brisvale
