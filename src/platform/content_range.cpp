#include "platform/content_range.hpp"

#include <algorithm>
#include <charconv>

namespace brisvale::platform {
namespace {

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// A plain decimal number at the start of `text`, taken off it: digits only, no leading zero
// unless it is 0 itself, within 64 bits.
std::optional<std::int64_t> takeNumber(std::string_view& text) {
  const auto digits = static_cast<std::size_t>(
      std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }) -
      text.begin());
  if (digits == 0 || (digits > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  if (error != std::errc() || end != text.data() + digits) {
    return std::nullopt;
  }
  text.remove_prefix(digits);
  return value;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) {
    return false;
  }
  text.remove_prefix(expected.size());
  return true;
}

}  // namespace

std::optional<std::string_view> contentRangeHeader(std::string_view line) {
  constexpr std::string_view kName = "content-range";
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos ||
      !std::equal(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), kName.begin(),
                  kName.end(), [](char a, char b) {
                    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                  })) {
    return std::nullopt;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && blank(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || blank(value.back()))) {
    value.remove_suffix(1);
  }
  return value;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  ContentRange range;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::optional<std::int64_t> total;
  if (!take(value, "bytes ") || !(first = takeNumber(value)) || !take(value, "-") ||
      !(last = takeNumber(value)) || !take(value, "/") || !(total = takeNumber(value)) ||
      !value.empty() || *first > *last || *last >= *total) {
    return std::nullopt;
  }
  range.first = *first;
  range.last = *last;
  range.total = *total;
  return range;
}

std::string contentRangeOf(const ByteRange& range, std::int64_t total) {
  return "bytes " + std::to_string(range.offset) + "-" +
         std::to_string(range.offset + range.length - 1) + "/" + std::to_string(total);
}

bool isContentRangeOf(std::string_view value, const ByteRange& range, std::int64_t total) {
  const std::optional<ContentRange> named = parseContentRange(value);
  return named && named->first == range.offset && named->total == total &&
         named->last - named->first == range.length - 1;
}

}  // namespace brisvale::platform
