#include "settings/built_in.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "brisvale/build_settings.hpp"
#include "settings/built_in_platform.hpp"

namespace brisvale {
namespace {

// The PEM blocks of `pems`, each as the configure's check wrote it.
std::vector<std::string> publicKeys(std::string_view pems) {
  constexpr std::string_view end = "-----END PUBLIC KEY-----\n";
  std::vector<std::string> keys;
  for (std::size_t at = pems.find(end); at != std::string_view::npos; at = pems.find(end)) {
    keys.emplace_back(pems.substr(0, at + end.size()));
    pems.remove_prefix(at + end.size());
  }
  return keys;
}

}  // namespace

Publisher builtInPublisher() {
  return Publisher{
      .host = build_settings::kPublisherHost,
      .releasePublicKey = build_settings::kReleasePublicKey,
      .websiteURL = build_settings::kWebsiteURL,
      .codeSigningPublicKey = build_settings::kCodeSigningPublicKey,
      .platform = builtInPlatform(),
      .rootPublicKeys = publicKeys(build_settings::kRootPublicKeys),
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
