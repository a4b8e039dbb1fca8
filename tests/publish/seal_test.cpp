#include "publish/seal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manifest/base64.hpp"
#include "manifest/release.hpp"
#include "seal/code_seal.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::codeKeys;
using testing::TemporaryFolder;

TEST(SealTest, ListsEveryFolderAndFileButTheSeal) {
  TemporaryFolder folder;
  fs::path app = testing::makeSealedBundle(folder.path());
  EXPECT_NO_THROW(verifySeal(app, codeKeys().publicKeyPem));

  Envelope envelope = decodeEnvelope(testing::readFile(app / kSealPath));
  auto payload = nlohmann::json::parse(*decodeBase64(envelope.payload));
  EXPECT_EQ(payload["folders"],
            nlohmann::json({"Contents", "Contents/MacOS", "Contents/Resources",
                            "Contents/Resources/empty", "Contents/Resources/maps"}));
  ASSERT_EQ(payload["files"].size(), 3u);
  EXPECT_EQ(payload["files"][0]["path"], "Contents/Info.plist");
  EXPECT_EQ(payload["files"][1]["path"], "Contents/MacOS/NewGame");
  EXPECT_EQ(payload["files"][1]["executable"], true);
  EXPECT_EQ(payload["files"][0]["executable"], false);
  EXPECT_EQ(payload["files"][2]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(payload["files"][1]["size"], fs::file_size(app / "Contents/MacOS/NewGame"));
  // The launcher reads the same sizes back from the verified seal.
  EXPECT_EQ(verifiedSealListing(app, codeKeys().publicKeyPem).files.at("Contents/Info.plist").size,
            static_cast<std::int64_t>(fs::file_size(app / "Contents/Info.plist")));
}

TEST(SealTest, RefusesWhatCouldNeverVerify) {
  TemporaryFolder folder;
  fs::path app = testing::makeBundle(folder.path());
  fs::create_symlink("NewGame", app / "Contents/MacOS/alias");
  EXPECT_THROW(seal(app, codeKeys().privateKeyPem), std::runtime_error);
  EXPECT_FALSE(fs::exists(app / kSealPath));
}

}  // namespace
}  // namespace brisvale
