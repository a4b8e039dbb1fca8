// A manifest's expiry given as a span of time from now, for `manifest --expires-in`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manifest/internet_date.hpp"

namespace brisvale {

// The expiry `duration` after `now` in the manifest's date form. `duration` is a whole
// number above 0, without a sign or leading zeros, followed by d (days), h (hours) or m
// (minutes): 30d, 12h, 90m. Nothing for any other text, or for an expiry after 9999.
std::optional<std::string> expiryAfter(std::string_view duration, Instant now);

}  // namespace brisvale
