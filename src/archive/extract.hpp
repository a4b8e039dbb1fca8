#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/zip_tools.hpp"

namespace brisvale {

// Unpacks `archive` into the existing empty folder `content` with Info-ZIP's unzip, never
// prompting. `names` are the entries' names that validateZip returned for it, which are not
// judged again. An archive of many files is unpacked by several unzip processes at once,
// each selecting its share of the entries by a few name patterns, because one unzip uses one
// core and unpacking is most of an install's time. A tool that fails throws as `run` does.
// A stop requested on `stop` kills every unzip at once and throws platform::cancelled(),
// leaving `content` part unpacked.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& content,
                const std::vector<std::string>& names, const std::stop_token& stop = {},
                const platform::ZipTools& tools = platform::systemZipTools());

}  // namespace brisvale
