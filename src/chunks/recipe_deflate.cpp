#include "chunks/recipe_deflate.hpp"

#include <zlib.h>

namespace brisvale {

RecipeDeflater::RecipeDeflater(const DeflateRecipe& recipe)
    : stream_(new z_stream{}), buffer_(std::size_t{1} << 20, '\0') {
  if (deflateInit2(stream_, recipe.level, Z_DEFLATED, -static_cast<int>(recipe.windowBits),
                   recipe.memLevel, recipe.strategy) != Z_OK) {
    delete stream_;
    throw DeflateFailure("zlib refuses the deflate parameters");
  }
}

RecipeDeflater::~RecipeDeflater() {
  deflateEnd(stream_);
  delete stream_;
}

bool RecipeDeflater::compress(std::string_view in, bool last,
                              const std::function<bool(std::string_view)>& out) {
  // zlib takes its input as non-const, but never writes it.
  stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_->avail_in = static_cast<uInt>(in.size());
  const int flush = last ? Z_FINISH : Z_NO_FLUSH;
  for (;;) {
    stream_->next_out = reinterpret_cast<Bytef*>(buffer_.data());
    stream_->avail_out = static_cast<uInt>(buffer_.size());
    const int result = deflate(stream_, flush);
    if (result == Z_STREAM_ERROR) {
      throw DeflateFailure("zlib failed to deflate");
    }
    const std::size_t made = buffer_.size() - stream_->avail_out;
    if (made > 0 && !out(std::string_view(buffer_.data(), made))) {
      return false;
    }
    if (last ? result == Z_STREAM_END : stream_->avail_out != 0) {
      return true;
    }
  }
}

}  // namespace brisvale
