// The payload of a code seal: what a bundle must hold, read from the signed bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale {

struct SealedFile {
  std::string sha256;
  bool executable = false;
  // Its length in bytes; seals made before lengths were listed have none.
  std::optional<std::int64_t> size;
};

// The listed folders and files by "/"-separated relative path, each list in the byte order
// of its paths.
struct SealListing {
  std::vector<std::string> folders;
  std::map<std::string, SealedFile> files;
};

// Reads a seal payload, {"folders": [PATH, ...], "files": [{"path": PATH, "sha256": HEX,
// "executable": BOOL, "size": BYTES}, ...]}, after checking its own form: every PATH a
// validEntry, each list sorted by the bytes of its paths without repeats, every HEX 64
// lower-case hex digits, every BYTES, where present, a whole number of at least 0.
// Unlisted members are ignored. Any other payload throws UpdateFailure checkFailed
// naming the seal file and what is wrong.
SealListing readSealListing(std::string_view payload);

}  // namespace brisvale
