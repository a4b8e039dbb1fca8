#include "seal/code_seal.hpp"

#include <gtest/gtest.h>

#include "manifest/update_failure.hpp"
#include "publish/seal.hpp"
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

// A file's size is optional, for seals made before sizes were listed, but never anything
// other than a whole number of bytes.
TEST(CodeSealTest, AListedSizeIsAWholeNumberOfBytesOrAbsent) {
  const std::string hash(64, 'a');
  auto listing = [&](const std::string& size) {
    return R"({"folders":[],"files":[{"path":"x","sha256":")" + hash + R"(","executable":false)" +
           size + "}]}";
  };
  EXPECT_EQ(readSealListing(listing(R"(,"size":7)")).files.at("x").size, 7);
  EXPECT_EQ(readSealListing(listing("")).files.at("x").size, std::nullopt);
  for (const char* wrong :
       {R"(,"size":-1)", R"(,"size":"7")", R"(,"size":1.5)", R"(,"size":18446744073709551615)"}) {
    EXPECT_THROW(readSealListing(listing(wrong)), UpdateFailure) << wrong;
  }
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

}  // namespace
}  // namespace brisvale
