#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale {

// A SHA-256 computed over bytes that pass by in pieces, for data whose every byte is seen
// once anyway (a download as it is written). One object serves one digest; it may move
// between threads but is used by one at a time.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  // The digest of everything given to update, as 64 lowercase hexadecimal digits. Ends the
  // computation: update and hexDigest are not called again.
  std::string hexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The most of a file fileHash holds in memory at once; packages may be far larger.
inline constexpr std::size_t kHashChunk = 1 << 20;

// The SHA-256 of the file at `path` as 64 lowercase hexadecimal digits, read in chunks of
// at most kHashChunk bytes until a read returns no data. The file is closed on every way
// out. Open and read failures throw the file system's own error
// (std::filesystem::filesystem_error with the errno). Blocks its thread while it reads.
std::string fileHash(const std::filesystem::path& path);

// The fileHash of each of `paths` (relative to `folder`), in their order, computed on every
// core. The first failure is thrown once every hash under way has ended.
std::vector<std::string> fileHashes(const std::filesystem::path& folder,
                                    const std::vector<std::string>& paths);

}  // namespace brisvale
