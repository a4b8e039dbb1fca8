/*
 * Turns a short span such as 12h into a date text by counting in whole minutes; refused input
 * gives an empty result, not an exception.
 */
#include "publish/expiry.hpp"

#include <charconv>
#include <chrono>

namespace brisvale {

std::optional<std::string> expiryAfter(std::string_view duration, Instant now) {
  using namespace std::chrono;
  // A first digit of 1 to 9 rules out signs, zero and leading zeros.
  if (duration.size() < 2 || duration.front() < '1' || duration.front() > '9') {
    return std::nullopt;
  }
  std::int64_t minutesPerUnit = 0;
  switch (duration.back()) {
    case 'd':
      minutesPerUnit = std::int64_t{24} * 60;
      break;
    case 'h':
      minutesPerUnit = 60;
      break;
    case 'm':
      minutesPerUnit = 1;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view number = duration.substr(0, duration.size() - 1);
  std::int64_t count = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
  // Ten thousand years of minutes is far below this bound, and so is every sum below.
  constexpr std::int64_t kMost = 10'000LL * 366 * 24 * 60;
  // Dividing the bound keeps the later product from overflowing: for d it allows at most
  // 3,660,000. The end check refuses 1x2h, where parsing stops at x.
  if (error != std::errc() || end != number.data() + number.size() ||
      count > kMost / minutesPerUnit) {
    return std::nullopt;
  }
  const Instant expiry = now + minutes(count * minutesPerUnit);
  // The bound alone lets 3660000d through, some 10,020 years, so the year is checked too.
  if (year_month_day(floor<days>(expiry)).year() > year(9999)) {
    return std::nullopt;
  }
  return formatInternetDate(expiry);
}

}  // namespace brisvale
