#include "hash/file_hash.hpp"

#include <memory>
#include <string_view>

#include "base/parallel.hpp"
#include "hash/sha256.hpp"
#include "platform/files.hpp"

namespace brisvale {
namespace {

// Page-aligned. A plain allocation of 1 MiB is mapped on its own and starts 16 bytes into a
// page, and the kernel's copy from the page cache into a buffer at that offset is markedly
// slower (about 40 % for the whole hash) than into a page-aligned one.
struct alignas(4096) Chunk {
  char bytes[kHashChunk];
};

}  // namespace

std::string fileHash(const std::filesystem::path& path) {
  platform::FileReader file(path);
  Sha256Hasher hasher;
  // One buffer per thread: a fresh 1 MiB allocation is a fresh mapping for every file, and
  // the page faults of thousands of small files on many threads cost more than the hash.
  thread_local const std::unique_ptr<Chunk> buffer = std::make_unique_for_overwrite<Chunk>();
  Chunk* chunk = buffer.get();
  while (std::size_t got = file.read(chunk->bytes)) {
    hasher.update(std::string_view(chunk->bytes, got));
  }
  return hexOf(hasher.finish());
}

std::vector<std::string> fileHashes(const std::filesystem::path& folder,
                                    const std::vector<std::string>& paths) {
  std::vector<std::string> hashes(paths.size());
  inParallel(paths.size(), [&](std::size_t i) { hashes[i] = fileHash(folder / paths[i]); });
  return hashes;
}

}  // namespace brisvale
