#include "settings/built_in.hpp"

#include <gtest/gtest.h>

#include "manifest/signature.hpp"

namespace brisvale {
namespace {

using namespace std::chrono_literals;

TEST(BuiltInPublisherTest, CommittedDefaultsAreUsable) {
  Publisher publisher = builtInPublisher();
  EXPECT_FALSE(publisher.host.empty());
  EXPECT_EQ(publisher.websiteURL.rfind("https://", 0), 0u);
  // The built-in key loads as a P-256 key: a manifest signed by another key is refused for
  // its signature, not for the key.
  EXPECT_EQ(checkSignature(publisher.releasePublicKey, "", ""), SignatureCheck::badEncoding);
  // Built without BRISVALE_ROOT_PUBLIC_KEYS_FILE: certificates are ignored.
  EXPECT_TRUE(publisher.rootPublicKeys.empty());
}

TEST(BuiltInHttpSetupTest, HasTheLaunchersTimeOuts) {
  platform::HttpSetup setup = builtInHttpSetup();
  EXPECT_EQ(setup.manifestIdleTimeout, 25s);
  EXPECT_EQ(setup.manifestTimeout, 60s);
  EXPECT_EQ(setup.downloadIdleTimeout, 60s);
  EXPECT_EQ(setup.downloadTimeout, 4h);
}

}  // namespace
}  // namespace brisvale
