#include "package/file_hash.hpp"

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "manifest/signature.hpp"
#include "package/all_cores.hpp"
#include "platform/files.hpp"

namespace brisvale {
namespace {

// Page-aligned. A plain allocation of 1 MiB is mapped on its own and starts 16 bytes into a
// page, and the kernel's copy from the page cache into a buffer at that offset was measured
// 40 % slower for the whole hash than into a page-aligned one (1.16 s against 0.81 s per
// GiB). Placed so, whole 1 MiB reads are as fast as any smaller read size tried.
struct alignas(4096) Chunk {
  char bytes[kHashChunk];
};

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void digestFailure(const char* what) {
  throw std::runtime_error(withOpenSslReason(what));
}

// OpenSSL 3 looks an algorithm up under a global lock on every implicit use, which made
// hashing on many threads at once slower than on one; the implementation is fetched once.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    digestFailure("SHA-256 unavailable");
  }
  return md;
}

}  // namespace

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, ContextFree> digest{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->digest) {
    throw std::bad_alloc();
  }
  if (EVP_DigestInit_ex(context_->digest.get(), sha256(), nullptr) != 1) {
    digestFailure("SHA-256 unavailable");
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1) {
    digestFailure("SHA-256 failed");
  }
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest.get(), digest, &length) != 1) {
    digestFailure("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string fileHash(const std::filesystem::path& path) {
  platform::FileReader file(path);
  Sha256 hash;
  // One buffer per thread: a fresh 1 MiB allocation is a fresh mapping for every file, and
  // the page faults of thousands of small files on many threads cost more than the hash.
  thread_local const std::unique_ptr<Chunk> buffer = std::make_unique_for_overwrite<Chunk>();
  Chunk* chunk = buffer.get();
  while (std::size_t got = file.read(chunk->bytes)) {
    hash.update(std::string_view(chunk->bytes, got));
  }
  return hash.hexDigest();
}

std::vector<std::string> fileHashes(const std::filesystem::path& folder,
                                    const std::vector<std::string>& paths) {
  std::vector<std::string> hashes(paths.size());
  onAllCores(paths.size(), [&](std::size_t i) { hashes[i] = fileHash(folder / paths[i]); });
  return hashes;
}

}  // namespace brisvale
