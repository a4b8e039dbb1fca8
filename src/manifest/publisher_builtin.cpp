/*
 * Fills a new Publisher from the constants in build_settings on each call, reading nothing at run
 * time.
 */
#include "brisvale/build_settings.hpp"
#include "manifest/publisher.hpp"

namespace brisvale {

Publisher builtInPublisher() {
  return Publisher{
      .host = build_settings::kPublisherHost,
      .releasePublicKey = build_settings::kReleasePublicKey,
      .websiteURL = build_settings::kWebsiteURL,
      .codeSigningPublicKey = build_settings::kCodeSigningPublicKey,
  };
}

}  // namespace brisvale
