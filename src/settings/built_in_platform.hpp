// The platform a build is made for: the manifest's platform string and path, the window's
// platform line and the game bundle's layout, from the build's cache variables
// (BRISVALE_PLATFORM and its neighbours in CMakeLists.txt). Every settings library defines
// it, and so does brisvale-publish, which builds manifests and bundles for that platform.
#pragma once

#include "manifest/publisher.hpp"

namespace brisvale {

TargetPlatform builtInPlatform();

}  // namespace brisvale
