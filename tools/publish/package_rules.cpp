#include "publish/package_rules.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "archive/zip_check.hpp"
#include "manifest/update_failure.hpp"
#include "publish/pack.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

std::string octalMode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// The refusal of a game program with Unix mode `mode`, or nothing when the launcher would
// start it. A mode without a file type is a regular file to the unpacking tool.
std::optional<std::string> gameProgramProblem(unsigned mode) {
  const unsigned type = mode & S_IFMT;
  if (type != 0 && type != S_IFREG) {
    return "is not a regular file";
  }
  if ((mode & S_IXUSR) == 0) {
    return "is not executable (mode " + octalMode(mode) + ")";
  }
  return std::nullopt;
}

bool isZipArchive(const fs::path& path) {
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  if (archive == nullptr) {
    return false;
  }
  zip_discard(archive);
  return true;
}

}  // namespace

std::string gameProgramEntry(const TargetPlatform& platform) {
  return platform.bundle + "/" + platform.program;
}

fs::path bundleFolder(const fs::path& path, const char* verb, const TargetPlatform& platform) {
  fs::path bundle = path;
  if (!bundle.empty() && !bundle.has_filename()) {
    bundle = bundle.parent_path();
  }
  if (bundle.filename() != platform.bundle) {
    throw std::runtime_error(std::string(verb) + " " + path.string() +
                             ": the bundle folder must be named " + platform.bundle);
  }
  std::error_code error;
  if (!fs::is_directory(bundle, error)) {
    throw std::runtime_error(std::string(verb) + " " + path.string() + ": not a folder");
  }
  return bundle;
}

void requireGameProgram(const fs::path& bundle, const TargetPlatform& platform) {
  const fs::path program = bundle / platform.program;
  struct stat info {};
  if (::lstat(program.c_str(), &info) != 0) {
    throw std::runtime_error(bundle.string() + " has no " + platform.program +
                             ", the game program the launcher starts");
  }
  if (auto problem = gameProgramProblem(info.st_mode)) {
    throw std::runtime_error(program.string() + " " + *problem +
                             ": the launcher starts it as the game program");
  }
}

std::size_t checkedPackage(const fs::path& package) {
  std::error_code error;
  if (fs::is_directory(package, error)) {
    throw std::runtime_error(package.string() + " is a folder, not a zip archive");
  }
  // A missing or unreadable file: the file system's error, naming it.
  (void)fs::file_size(package);
  try {
    // Absolute, so that a name beginning with "-" reaches the tools as a file.
    return validateZip(fs::absolute(package)).size();
  } catch (const UpdateFailure&) {
    if (fs::exists(package, error) && !isZipArchive(package)) {
      throw std::runtime_error(package.string() + " is not a zip archive");
    }
    throw;
  }
}

void requirePackagedGameProgram(const fs::path& package, const TargetPlatform& platform) {
  const std::string entry = gameProgramEntry(platform);
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(openZip(package, ZIP_RDONLY), zip_discard);
  const zip_int64_t index = zip_name_locate(archive.get(), entry.c_str(), 0);
  if (index < 0) {
    throw std::runtime_error(package.string() + " holds no " + entry +
                             ", the game program the launcher starts");
  }
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, &system,
                                       &attributes) != 0 ||
      system != ZIP_OPSYS_UNIX) {
    throw std::runtime_error(entry + " in " + package.string() +
                             " is not executable: the archive keeps no Unix mode for it");
  }
  if (auto problem = gameProgramProblem(attributes >> 16)) {
    throw std::runtime_error(entry + " in " + package.string() + " " + *problem +
                             ": the launcher starts it as the game program");
  }
}

}  // namespace brisvale
