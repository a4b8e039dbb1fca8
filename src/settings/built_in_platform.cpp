#include "settings/built_in_platform.hpp"

#include "brisvale/platform_settings.hpp"

namespace brisvale {

TargetPlatform builtInPlatform() {
  return TargetPlatform{
      .name = build_settings::kPlatform,
      .manifestPath = build_settings::kManifestPath,
      .windowLine = build_settings::kPlatformLine,
      .bundle = build_settings::kGameBundle,
      .program = build_settings::kGameProgram,
  };
}

}  // namespace brisvale
