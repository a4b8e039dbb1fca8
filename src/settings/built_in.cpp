#include "settings/built_in.hpp"

#include <algorithm>
#include <string_view>

#include "brisvale/build_settings.hpp"
#include "settings/built_in_platform.hpp"

namespace brisvale {

Publisher builtInPublisher() {
  return Publisher{
      .host = build_settings::kPublisherHost,
      .releasePublicKey = build_settings::kReleasePublicKey,
      .websiteURL = build_settings::kWebsiteURL,
      .codeSigningPublicKey = build_settings::kCodeSigningPublicKey,
      .platform = builtInPlatform(),
  };
}

platform::HttpSetup builtInHttpSetup() {
  platform::HttpSetup setup;
  setup.extraCAPem = build_settings::kExtraCAPem;
  std::string_view list = build_settings::kConnectTo;
  while (!list.empty()) {
    std::string_view entry = list.substr(0, list.find(';'));
    if (!entry.empty()) {
      setup.connectTo.emplace_back(entry);
    }
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
  }
  return setup;
}

}  // namespace brisvale
