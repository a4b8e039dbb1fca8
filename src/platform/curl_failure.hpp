// The HTTP client's own codes for a failed transfer (CURLcode) in the terms a player can act
// on. Part of the HTTP unit: only its libcurl side and that side's test use it.
#pragma once

#include "platform/http.hpp"

namespace brisvale::platform {

HttpFailure curlFailure(int code) noexcept;

}  // namespace brisvale::platform
