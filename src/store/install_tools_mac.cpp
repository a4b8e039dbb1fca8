#include "store/install_tools.hpp"

#include "archive/tool_runner.hpp"
#include "platform/files.hpp"
#include "platform/free_space.hpp"

namespace brisvale {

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
      .writeStateFile = platform::writeFileAtomically,
      .flushTree = platform::flushTree,
  };
}

}  // namespace brisvale
