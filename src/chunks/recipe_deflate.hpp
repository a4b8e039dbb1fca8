// Raw deflate by a recipe's parameters, streaming: how pack compresses a member, how the
// publisher checks that a recipe makes a member's bytes again, and how the launcher makes
// them again from an installed file. One way of driving zlib for all three, so that they
// cannot come to differ in it (a flush here, a buffer size there does not change zlib's
// output, but nothing is left to chance).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chunks/chunk_index.hpp"

struct z_stream_s;

namespace brisvale {

// zlib refused the parameters or failed on the way. what() says which.
class DeflateFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RecipeDeflater {
 public:
  // Throws DeflateFailure when zlib refuses the parameters.
  explicit RecipeDeflater(const DeflateRecipe& recipe);
  RecipeDeflater(const RecipeDeflater&) = delete;
  RecipeDeflater& operator=(const RecipeDeflater&) = delete;
  ~RecipeDeflater();

  // Compresses `in`, the content's last piece when `last`, and hands what comes out to
  // `out` in pieces; returns false as soon as `out` does. Throws DeflateFailure when zlib
  // fails. What `out` throws passes up.
  bool compress(std::string_view in, bool last, const std::function<bool(std::string_view)>& out);

 private:
  z_stream_s* stream_;
  std::string buffer_;
};

}  // namespace brisvale
