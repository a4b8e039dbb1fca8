#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisvale {

// Microseconds: 64 bits of them reach every year a manifest can name (0000 to 9999), which
// nanoseconds would not.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Parses the one date form a manifest may carry: an RFC 3339 internet date-time with
// fractional seconds and an explicit zone,
//   YYYY-MM-DDTHH:MM:SS.F(Z|+HH:MM|-HH:MM)
// with an upper-case T and Z and one to nine fraction digits (three is what publishers
// write; digits below the microsecond are dropped). Every field is range-checked, the day against
// its month and leap year; leap seconds are refused. Anything else, a missing fraction or zone
// included, gives nothing.
std::optional<Instant> parseInternetDate(std::string_view text);

// The form publishers write, in UTC with milliseconds: "2026-12-31T00:00:00.000Z". The
// instant is cut to the millisecond. Years 0000 to 9999 only.
std::string formatInternetDate(Instant instant);

}  // namespace brisvale
