#include "platform/launcher_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace brisvale::platform {
namespace {

// A short, stable tag of the install root: the same for every launcher process of every build,
// so FNV-1a rather than std::hash, whose value no standard promises.
std::string rootTag(const std::filesystem::path& root) {
  std::filesystem::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();  // "Client/" is "Client"
  }
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (char byte : normal.string()) {
    hash = (hash ^ static_cast<unsigned char>(byte)) * 0x100000001b3u;
  }
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
  return tag;
}

}  // namespace

std::string launcherSocketPath(const std::filesystem::path& root) {
  // The user id in the name keeps accounts apart in a shared temporary folder.
  return (launcherSocketFolder() /
          ("brisvale-launcher-" + std::to_string(::getuid()) + "-" + rootTag(root)))
      .string();
}

bool isOwnSocket(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
         status.st_uid == ::getuid();
}

}  // namespace brisvale::platform
