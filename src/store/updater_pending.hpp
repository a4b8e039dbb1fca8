// TEMPORARY stand-in, deleted when the HTTP layer lands: the shape of the HTTP settings the
// updater is made with, so the launcher can be built against it now.
#pragma once

namespace brisvale {

struct HttpSetup {};

// The HTTP settings compiled into the launcher.
HttpSetup builtInHttpSetup();

}  // namespace brisvale
