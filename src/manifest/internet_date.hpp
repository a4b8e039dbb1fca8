#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace brisvale {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Parses the one date form a manifest may carry: an RFC 3339 internet date-time with
// fractional seconds and an explicit zone,
//   YYYY-MM-DDTHH:MM:SS.F(Z|+HH:MM|-HH:MM)
// with an upper-case T and Z and one to nine fraction digits (three is what publishers
// write). Every field is range-checked, the day against its month and leap year; leap
// seconds are refused. Anything else, a missing fraction or zone included, gives nothing.
std::optional<Instant> parseInternetDate(std::string_view text);

}  // namespace brisvale
