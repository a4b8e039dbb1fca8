// SHA-256 over bytes held in memory, piece by piece or at once, with OpenSSL's
// implementation (processor instructions where there are some).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace brisvale {

using Sha256 = std::array<unsigned char, 32>;

class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void update(std::string_view bytes);
  // The digest of everything given since construction or the last finish; starts afresh.
  Sha256 finish();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

Sha256 sha256Of(std::string_view bytes);

// 64 lowercase hexadecimal digits.
std::string hexOf(const Sha256& digest);

}  // namespace brisvale
