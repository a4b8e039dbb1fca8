#include "store/install_tools.hpp"

#include "archive/tool_runner.hpp"
#include "platform/files.hpp"
#include "platform/free_space.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// The system's signature lists no sizes and its listing is not read here: the bundle's
// regular files at their sizes on disk, links not followed, stand for what it vouches for.
std::vector<SeedFile> bundleFiles(const fs::path& bundle) {
  std::vector<SeedFile> seeds;
  std::error_code error;
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code statError;
    if (it->symlink_status(statError).type() == fs::file_type::regular) {
      const std::uintmax_t size = it->file_size(statError);
      if (!statError) {
        seeds.push_back(SeedFile{.path = it->path(), .size = static_cast<std::int64_t>(size)});
      }
    }
  }
  return seeds;
}

}  // namespace

InstallTools defaultInstallTools(const Publisher&) {
  return InstallTools{
      .freeSpace = platform::freeSpace,
      .extract =
          [](const std::filesystem::path& archive, const std::filesystem::path& content,
             const std::vector<std::string>&, const std::stop_token& stop) {
            run("/usr/bin/ditto", {"-x", "-k", archive.string(), content.string()}, stop);
          },
      .checkCodeSignature =
          [](const std::filesystem::path& app, const std::stop_token& stop) {
            run("/usr/bin/codesign", {"--verify", "--deep", "--strict", app.string()}, stop);
          },
      .sealedFiles = bundleFiles,
      .writeStateFile = platform::writeFileAtomically,
      .flushTree = platform::flushTree,
  };
}

}  // namespace brisvale
