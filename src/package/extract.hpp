#pragma once

#include <filesystem>

#include "platform/zip_tools.hpp"

namespace brisvale {

// Unpacks `archive`, whose listing has passed validateZip, into the existing empty folder
// `content` with Info-ZIP's unzip, never prompting. An archive of many files is unpacked by
// several unzip processes at once, each given its share of the entries by name, because
// one unzip uses one core and unpacking is most of an install's time. A tool that fails
// throws as `run` does.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& content,
                const platform::ZipTools& tools = platform::systemZipTools());

}  // namespace brisvale
