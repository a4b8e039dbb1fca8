// The platform's bundle check is codesign --verify --deep --strict, so test bundles get an
// ad-hoc signature (no identity, no keychain), made here by the system's own codesign.
//
// Two things change in the bundle first, as codesign needs them to accept it after the trip
// through a package. Its Info.plist names the bundle's program and identifier, which the
// placeholder that makeBundle writes leaves out. And its program becomes a copy of a
// compiled stand-in for the game script (test_game.cpp, which prints what the script
// prints): codesign keeps the signature of a script in the file's extended attributes,
// which a zip made by pack does not carry, while a Mach-O program holds its own.
#include "support/bundle_signing.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kInfoPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "  <key>CFBundleExecutable</key><string>NewGame</string>\n"
    "  <key>CFBundleIdentifier</key><string>test.brisvale.NewGame</string>\n"
    "  <key>CFBundleName</key><string>NewGame</string>\n"
    "  <key>CFBundlePackageType</key><string>APPL</string>\n"
    "  <key>CFBundleVersion</key><string>1</string>\n"
    "</dict>\n</plist>\n";

// Runs codesign with `arguments`; fails with its output unless it exits with 0.
void codesign(const std::vector<std::string>& arguments) {
  std::string output;
  const int status = platform::runTool("/usr/bin/codesign", arguments,
                                       [&output](std::string_view piece) { output += piece; });
  if (status != 0) {
    std::string command = "codesign";
    for (const std::string& argument : arguments) {
      command += " " + argument;
    }
    throw std::runtime_error(command + " failed (" + std::to_string(status) + "): " + output);
  }
}

}  // namespace

void signBundle(const fs::path& app) {
  writeFile(app / "Contents" / "Info.plist", kInfoPlist);
  const fs::path program = app / "Contents" / "MacOS" / "NewGame";
  const fs::perms mode = fs::status(program).permissions();
  fs::copy_file(BRISVALE_TEST_GAME, program, fs::copy_options::overwrite_existing);
  // The program's mode stays the test's: a test may have taken its executable bit away.
  fs::permissions(program, mode);
  codesign({"--force", "--deep", "--sign", "-", app.string()});
}

fs::path makeSignedBundle(const fs::path& folder) {
  fs::path app = makeBundle(folder);
  signBundle(app);
  return app;
}

void checkBundleSignature(const fs::path& app) {
  codesign({"--verify", "--deep", "--strict", app.string()});
}

}  // namespace brisvale::testing
