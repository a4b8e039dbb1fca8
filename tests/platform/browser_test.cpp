#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "platform/launcher_socket.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedVariable;
using testing::TemporaryFolder;

// An xdg-open on PATH that runs `script`.
void standInOpener(const fs::path& folder, const std::string& script) {
  const fs::path opener = folder / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\n" << script << '\n';
  fs::permissions(opener, fs::perms::owner_all);
}

// What the window learns of each way a desktop may fail to show the website: xdg-open
// missing, or present with no browser to hand the address to (its exit status 3), against
// an opener that took it, at once or by running on with the browser.
TEST(OpenInBrowserTest, SaysWhetherTheDesktopCouldOpenTheAddress) {
  struct Case {
    const char* what;
    const char* script;  // nullptr: no xdg-open on PATH
    bool opened;
  };
  const Case cases[] = {
      {"no xdg-open", nullptr, false},
      {"no browser", "exit 3", false},
      {"opened", "test \"$1\" = https://cdn.brisvale.test/a?b", true},
      {"opener runs on with the browser", "exec /bin/sleep 5", true},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    if (c.script != nullptr) {
      standInOpener(folder.path(), c.script);
    }
    ScopedVariable path("PATH", folder.path().string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::openInBrowser("https://cdn.brisvale.test/a?b", 500ms), c.opened) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what << ": waits about 500 ms";
  }
}

// The socket path is one per account and root, and lies in a private runtime folder only
// when that folder is private.
TEST(LauncherSocketTest, IsTheAccountsOwnForEachRoot) {
  TemporaryFolder folder;
  fs::create_directory(folder / "runtime");
  ::chmod((folder / "runtime").c_str(), 0700);
  ScopedVariable runtime("XDG_RUNTIME_DIR", (folder / "runtime").string());
  const std::string path = platform::launcherSocketPath("/home/a/.local/share/Brisvale/Client");
  EXPECT_EQ(fs::path(path).parent_path(), folder / "runtime");
  EXPECT_NE(path.find("brisvale-launcher-" + std::to_string(::getuid()) + "-"), std::string::npos);
  EXPECT_EQ(path, platform::launcherSocketPath("/home/a/.local/share/Brisvale/Client/"));
  EXPECT_NE(path, platform::launcherSocketPath("/tmp/test-root"));

  ::chmod((folder / "runtime").c_str(), 0755);  // others may enter: not used
  ScopedVariable temporary("TMPDIR", folder.path().string());
  EXPECT_EQ(fs::path(platform::launcherSocketPath("/r")).parent_path(), folder.path());
  EXPECT_FALSE(platform::isOwnSocket(path)) << "nothing is there";
}

}  // namespace
}  // namespace brisvale
