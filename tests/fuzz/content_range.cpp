// The Content-Range check of a range answer: any header line a server sends.
#include "platform/content_range.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_target.hpp"

using namespace brisvale;
using namespace brisvale::platform;

namespace {

// The strict reading agrees with comparing the value with the one form of the range asked.
void requireAgreement(std::string_view value, const ByteRange& range, std::int64_t total) {
  fuzz::require(isContentRangeOf(value, range, total) == (value == contentRangeOf(range, total)),
                "a Content-Range matches the range asked exactly when it is its one form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string_view> value = contentRangeHeader(fuzz::bytesOf(data, size));
  if (!value) {
    return 0;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto lineEnd = [](char c) { return c == '\r' || c == '\n'; };
  fuzz::require(value->empty() ||
                    (!blank(value->front()) && !blank(value->back()) && !lineEnd(value->back())),
                "the header's value is trimmed of blanks before it, blanks and line ends after it");
  const std::optional<ContentRange> read = parseContentRange(*value);
  if (!read) {
    requireAgreement(*value, {0, 10}, 100);
    return 0;
  }
  fuzz::require(read->first >= 0 && read->first <= read->last && read->last < read->total,
                "a range read lies within its total");
  const ByteRange range{read->first, read->last - read->first + 1};
  fuzz::require(contentRangeOf(range, read->total) == *value,
                "a range read is written back the same");
  requireAgreement(*value, range, read->total);
  if (range.length > 1) {
    requireAgreement(*value, {range.offset, range.length - 1}, read->total);
  }
  if (read->first > 0) {
    requireAgreement(*value, {range.offset - 1, range.length}, read->total);
  }
  requireAgreement(*value, range, read->total - 1 > read->last ? read->total - 1 : read->total);
  return 0;
}
