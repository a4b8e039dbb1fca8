// The payload of a code seal: what a bundle must hold, read from the signed bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale {

struct SealedFile {
  std::string sha256;
  bool executable = false;
};

// The listed folders and files by "/"-separated relative path, each list in the byte order
// of its paths.
struct SealListing {
  std::vector<std::string> folders;
  std::map<std::string, SealedFile> files;
};

// Reads a seal payload, {"folders": [PATH, ...], "files": [{"path": PATH, "sha256": HEX,
// "executable": BOOL}, ...]}, after checking its own form: every PATH a validEntry, each
// list sorted by the bytes of its paths without repeats, every HEX 64 lower-case hex digits.
// Unlisted members are ignored. Any other payload throws UpdateFailure "安装校验失败："
// naming the seal file and what is wrong.
SealListing readSealListing(std::string_view payload);

}  // namespace brisvale
