#include "support/bundle.hpp"

#include "package/code_seal.hpp"
#include "support/support.hpp"

namespace brisvale::testing {

namespace fs = std::filesystem;

fs::path makeBundle(const fs::path& folder, const std::map<std::string, std::string>& extraFiles) {
  const fs::path app = folder / "NewGame.app";
  fs::create_directories(app / "Contents" / "MacOS");
  fs::create_directories(app / "Contents" / "Resources" / "maps");
  fs::create_directories(app / "Contents" / "Resources" / "empty");
  writeFile(app / "Contents" / "MacOS" / "NewGame", "#!/bin/sh\necho game \"$@\"\n");
  fs::permissions(app / "Contents" / "MacOS" / "NewGame", fs::perms::owner_exec,
                  fs::perm_options::add);
  writeFile(app / "Contents" / "Info.plist", "<plist><dict/></plist>\n");
  writeFile(app / "Contents" / "Resources" / "maps" / "harbour.map", std::string(70000, 'm'));
  for (const auto& [path, content] : extraFiles) {
    fs::create_directories((app / path).parent_path());
    writeFile(app / path, content);
  }
  return app;
}

fs::path makeSealedBundle(const fs::path& folder) {
  fs::path app = makeBundle(folder);
  seal(app, codeKeys().privateKeyPem);
  return app;
}

}  // namespace brisvale::testing
