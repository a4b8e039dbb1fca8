// The settings a program is built with. There is no run-time configuration: each program
// links one settings library (brisvale_settings_NAME, made by brisvale_settings in
// cmake/BrisvaleSettings.cmake), and that library defines these two functions from the
// values it was made with. The players' programs link brisvale_settings_default.
#pragma once

#include "manifest/publisher.hpp"
#include "platform/http.hpp"

namespace brisvale {

// The publisher compiled into the program, with the platform it was built for
// (settings/built_in_platform.hpp).
Publisher builtInPublisher();

// How the program reaches its publisher: the system's CA store and the CA file it was
// built with, the host mappings it was built with (none for the players' programs) and
// the standard time-outs.
platform::HttpSetup builtInHttpSetup();

}  // namespace brisvale
