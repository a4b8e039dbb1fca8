// The Content-Range of an answer to a single-range request, read and judged apart from the
// HTTP client: it is the one header of a range answer whose value decides whether its body
// may be written into a package, so its reading is strict, the same on every system, and
// testable without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace brisvale::platform {

// "bytes FIRST-LAST/TOTAL": bytes FIRST to LAST, both included, of a resource of TOTAL.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;

  bool operator==(const ContentRange&) const = default;
};

// The value of the header line `line` when it is a Content-Range header (its name in any
// letter case), without the blanks before it and the blanks and line end after it.
std::optional<std::string_view> contentRangeHeader(std::string_view line);

// Reads a Content-Range value in exactly the form a server answers a single range with:
// "bytes ", then FIRST "-" LAST "/" TOTAL in plain decimal, no sign, no leading zero, no
// blank, each within 64 bits, and FIRST <= LAST < TOTAL. Anything else (an unsatisfied
// "bytes */TOTAL", an unknown total "*", another unit, a list) is nothing.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The Content-Range that names `range` of a resource of `total` bytes.
std::string contentRangeOf(const ByteRange& range, std::int64_t total);

// Whether `value` names exactly `range` of a resource of `total` bytes, and nothing else.
bool isContentRangeOf(std::string_view value, const ByteRange& range, std::int64_t total);

}  // namespace brisvale::platform
