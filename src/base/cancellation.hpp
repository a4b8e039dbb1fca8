// Work its caller may abandon. The caller hands down a std::stop_token; the work looks at it
// where it can stop cleanly and, once a stop is requested, ends with cancelled(): an error
// that unwinds like any other, so whatever the work holds (a stage folder, the update lock)
// is released on the way out. A default token is never stopped.
#pragma once

#include <stop_token>
#include <system_error>

namespace brisvale {

// What abandoned work ends with: the system's own ECANCELED, "Operation canceled".
inline std::system_error cancelled() {
  return {std::make_error_code(std::errc::operation_canceled)};
}

// Ends the work here when its caller has asked it to stop.
inline void stopIfRequested(const std::stop_token& stop) {
  if (stop.stop_requested()) {
    throw cancelled();
  }
}

}  // namespace brisvale
