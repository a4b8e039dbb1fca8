// validEntry: any name a listing may print.
#include <filesystem>
#include <string>

#include "archive/zip_check.hpp"
#include "fuzz/fuzz_target.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name = fuzz::bytesOf(data, size);
  if (!validEntry(name)) {
    return 0;
  }
  fuzz::require(name.find('\0') == std::string_view::npos, "a valid name holds no NUL");
  // Joined to a folder and normalised as a file system would, a valid name stays strictly
  // inside that folder.
  const std::string inside =
      (std::filesystem::path("/root") / std::string(name)).lexically_normal().string();
  fuzz::require(inside.starts_with("/root/") && inside.size() > 6,
                "a valid name stays inside the folder it is unpacked into");
  return 0;
}
