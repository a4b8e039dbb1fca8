/*
 * Converts between manifest date text and a UTC instant. Parsing walks one cursor through the text
 * from left to right: each helper advances it only on success, and the first mismatch ends the
 * parse. Ranges that need the whole date are checked once all the text has been consumed, and the
 * zone offset is removed last. Formatting takes the reverse path from an instant, without a zone
 * choice.
 */
#include "manifest/internet_date.hpp"

#include <cstdio>

namespace brisvale {
namespace {

// Reads exactly `count` ASCII digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // Checked before any character is read, so a text that ends inside a field is refused instead of
  // read past its end.
  if (at + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool literal(std::string_view text, std::size_t& at, char expected) {
  if (at < text.size() && text[at] == expected) {
    ++at;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Instant> parseInternetDate(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  auto year = digits(text, at, 4);
  if (!year || !literal(text, at, '-')) {
    return std::nullopt;
  }
  auto month = digits(text, at, 2);
  if (!month || !literal(text, at, '-')) {
    return std::nullopt;
  }
  auto day = digits(text, at, 2);
  if (!day || !literal(text, at, 'T')) {
    return std::nullopt;
  }
  auto hour = digits(text, at, 2);
  if (!hour || !literal(text, at, ':')) {
    return std::nullopt;
  }
  auto minute = digits(text, at, 2);
  if (!minute || !literal(text, at, ':')) {
    return std::nullopt;
  }
  auto second = digits(text, at, 2);
  if (!second || !literal(text, at, '.')) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  std::size_t fractionDigits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Nine digits at most keep the value below 10^9, so the accumulation cannot overflow.
    if (++fractionDigits > 9) {
      return std::nullopt;
    }
    fraction = fraction * 10 + (text[at] - '0');
    ++at;
  }
  if (fractionDigits == 0) {
    return std::nullopt;
  }
  // Scales the fraction to nanoseconds whatever its length: ".5" becomes 500000000, and the
  // division by 1000 below makes that 500000 microseconds.
  for (std::size_t i = fractionDigits; i < 9; ++i) {
    fraction *= 10;
  }

  int offsetMinutes = 0;
  if (literal(text, at, 'Z')) {
    // UTC
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '+' ? 1 : -1;
    ++at;
    auto offsetHour = digits(text, at, 2);
    if (!offsetHour || !literal(text, at, ':')) {
      return std::nullopt;
    }
    auto offsetMinute = digits(text, at, 2);
    if (!offsetMinute || *offsetHour > 23 || *offsetMinute > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes alike: "-03:30" gives -(3 * 60 + 30) = -210.
    offsetMinutes = sign * (*offsetHour * 60 + *offsetMinute);
  } else {
    return std::nullopt;
  }
  // Without this test, text after the zone would be accepted unnoticed.
  if (at != text.size()) {
    return std::nullopt;
  }

  const year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                            std::chrono::day(unsigned(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // The offset is subtracted because local time runs ahead of UTC by it: 08:00 at +08:00 is
  // 00:00Z. The day may change with it, which the instant arithmetic carries.
  return Instant(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second) +
         microseconds(fraction / 1000) - minutes(offsetMinutes);
}

std::string formatInternetDate(Instant instant) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so instants before 1970 keep a non-negative time of day: one
  // microsecond before the epoch prints as 1969-12-31T23:59:59.999Z.
  const auto when = floor<milliseconds>(instant);
  const auto day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss time(when - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld.%03lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return text;
}

}  // namespace brisvale
