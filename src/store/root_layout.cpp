#include "store/root_layout.hpp"

#include <charconv>
#include <string>

namespace brisvale {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionPrefix = "build-";
constexpr std::string_view kStagePrefix = ".stage-";
constexpr std::string_view kRemovalPrefix = ".removing-";

std::string versionFolderName(std::int64_t build) {
  return std::string(kVersionPrefix) + std::to_string(build);
}

}  // namespace

fs::path RootLayout::versionFolder(std::int64_t build) const {
  return versionsFolder() / versionFolderName(build);
}

std::optional<std::int64_t> RootLayout::buildOfVersionFolder(const fs::path& name) {
  const std::string text = name.string();
  if (!text.starts_with(kVersionPrefix)) {
    return std::nullopt;
  }
  std::int64_t build = -1;
  const char* digits = text.data() + kVersionPrefix.size();
  // Read back and compared, so that leading zeros or anything after the number do not pass.
  if (std::from_chars(digits, text.data() + text.size(), build).ec != std::errc() ||
      text != versionFolderName(build)) {
    return std::nullopt;
  }
  return build;
}

fs::path RootLayout::stageFolder(std::string_view uuid) const {
  return root_ / (std::string(kStagePrefix) + std::string(uuid));
}

bool RootLayout::isStageFolder(const fs::path& path) {
  return path.filename().string().starts_with(kStagePrefix);
}

fs::path RootLayout::removalFolder(std::string_view uuid) const {
  return versionsFolder() / (std::string(kRemovalPrefix) + std::string(uuid));
}

bool RootLayout::isRemovalFolder(const fs::path& path) {
  return path.filename().string().starts_with(kRemovalPrefix);
}

}  // namespace brisvale
