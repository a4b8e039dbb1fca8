#include "package/code_seal.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include "manifest/base64.hpp"
#include "manifest/release.hpp"
#include "package/pack.hpp"
#include "package/tool_runner.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::codeKeys;
using testing::TemporaryFolder;

std::string sealFailure(const fs::path& app, const std::string& key = codeKeys().publicKeyPem) {
  try {
    verifySeal(app, key);
  } catch (const UpdateFailure& failure) {
    return failure.message();
  }
  return "verified";
}

TEST(CodeSealTest, ListsEveryFolderAndFileButTheSeal) {
  TemporaryFolder folder;
  fs::path app = testing::makeSealedBundle(folder.path());
  EXPECT_EQ(sealFailure(app), "verified");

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
}

TEST(CodeSealTest, AnyChangeToTheBundleIsRefusedNamingThePath) {
  struct Case {
    const char* what;
    void (*change)(const fs::path& app);
    const char* reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"changed byte",
            [](const fs::path& app) {
              testing::writeFile(app / "Contents/Info.plist", "<plist><dict/></plisT>\n");
            },
            "file modified: Contents/Info.plist"},
           {"added file",
            [](const fs::path& app) { testing::writeFile(app / "Contents/extra.dylib", "x"); },
            "file added: Contents/extra.dylib"},
           {"added empty folder",
            [](const fs::path& app) { fs::create_directory(app / "Contents/PlugIns"); },
            "folder added: Contents/PlugIns"},
           {"removed file",
            [](const fs::path& app) { fs::remove(app / "Contents/Resources/maps/harbour.map"); },
            "file missing: Contents/Resources/maps/harbour.map"},
           {"removed empty folder",
            [](const fs::path& app) { fs::remove(app / "Contents/Resources/empty"); },
            "folder missing: Contents/Resources/empty"},
           {"executable bit flipped",
            [](const fs::path& app) {
              fs::permissions(app / "Contents/Info.plist", fs::perms::owner_exec,
                              fs::perm_options::add);
            },
            "executable bit changed: Contents/Info.plist"},
           {"symbolic link",
            [](const fs::path& app) {
              fs::create_symlink("/etc/passwd", app / "Contents/Resources/link");
            },
            "symbolic link not allowed: Contents/Resources/link"},
           {"seal removed", [](const fs::path& app) { fs::remove(app / kSealPath); },
            "code seal missing or not a regular file: Contents/_CodeSignature/CodeResources"},
           {"seal not a manifest",
            [](const fs::path& app) { testing::writeFile(app / kSealPath, "{}"); },
            "Contents/_CodeSignature/CodeResources: [json.exception.out_of_range.403]"},
           {"seal signed by another key",
            [](const fs::path& app) {
              fs::remove(app / kSealPath);
              seal(app, testing::otherKeys().privateKeyPem);
            },
            "Contents/_CodeSignature/CodeResources: code seal signature invalid"},
       }) {
    TemporaryFolder folder;
    fs::path app = testing::makeSealedBundle(folder.path());
    c.change(app);
    std::string failure = sealFailure(app);
    EXPECT_EQ(failure.rfind(std::string("安装校验失败：") + c.reason, 0), 0u)
        << c.what << ": " << failure;
  }
}

TEST(CodeSealTest, SealingRefusesWhatCouldNeverVerify) {
  TemporaryFolder folder;
  fs::path app = testing::makeBundle(folder.path());
  fs::create_symlink("NewGame", app / "Contents/MacOS/alias");
  EXPECT_THROW(seal(app, codeKeys().privateKeyPem), std::runtime_error);
  EXPECT_FALSE(fs::exists(app / kSealPath));
}

// A packed, sealed bundle unpacked by the system's own tool still verifies: the archive
// keeps every folder (the empty one included) and the executable bit.
TEST(PackTest, PackedBundleUnpacksToTheSameSealedTree) {
  TemporaryFolder folder;
  fs::path app = testing::makeSealedBundle(folder / "in");
  pack(app, folder / "client.zip");
  EXPECT_THROW(pack(app, folder / "client.zip"), std::runtime_error);  // never replaced

  zip_t* archive = zip_open((folder / "client.zip").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(archive);
  EXPECT_EQ(names.front(), "NewGame.app/");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "NewGame.app/Contents/Resources/empty/"),
            names.end());

  fs::create_directory(folder / "out");
  run("/usr/bin/unzip", {"-q", (folder / "client.zip").string(), "-d", (folder / "out").string()});
  EXPECT_EQ(sealFailure(folder / "out" / "NewGame.app"), "verified");
}

}  // namespace
}  // namespace brisvale
