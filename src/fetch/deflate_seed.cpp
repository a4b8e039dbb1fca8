#include "fetch/deflate_seed.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/parallel.hpp"
#include "chunks/recipe_deflate.hpp"
#include "hash/sha256.hpp"
#include "platform/cancellation.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = std::size_t{1} << 20;
// Threads that hash candidates and remake members, each with a few MiB of buffers and a
// compressor: a few, so that what the remaking holds stays small beside the plan.
constexpr std::size_t kThreads = 4;

struct Wanted {
  std::size_t member = 0;
  DeflateRecipe recipe;
  std::size_t seed = 0;
};

// Reads `size` bytes of the seed at `path` from its start, in pieces, handing each to
// `piece` until it says to stop; false when the file cannot be opened or read, or is
// shorter. What `piece` throws passes up.
bool readSeed(const fs::path& path, std::int64_t size, const std::stop_token& stop,
              const std::function<bool(std::string_view, bool last)>& piece) {
  std::optional<platform::PositionalFile> file;
  std::string buffer;
  std::int64_t done = 0;
  do {
    platform::stopIfRequested(stop);
    buffer.resize(static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kPiece), size - done)));
    try {
      if (!file) {
        file = platform::PositionalFile::forReading(path);
      }
      if (file->readAt(done, buffer) != buffer.size()) {
        return false;
      }
    } catch (const fs::filesystem_error&) {
      return false;
    }
    done += static_cast<std::int64_t>(buffer.size());
    if (!piece(buffer, done == size)) {
      return false;
    }
  } while (done < size);
  return true;
}

// The SHA-256 of the seed's first `size` bytes, when it can be read.
std::optional<Sha256> contentOf(const SeedFile& seed, const std::stop_token& stop) {
  Sha256Hasher hasher;
  if (!readSeed(seed.path, seed.size, stop, [&](std::string_view bytes, bool) {
        hasher.update(bytes);
        return true;
      })) {
    return std::nullopt;
  }
  return hasher.finish();
}

// Compresses the seed by the member's recipe and takes each chunk whose hash is right.
std::int64_t remakeMember(const Wanted& wanted, ChunkPlan& plan, const IndexFile& index,
                          const SeedFile& seed, platform::PositionalFile& kept,
                          const std::stop_token& stop) {
  const IndexLayout& layout = index.layout();
  std::size_t c = layout.members[wanted.member].firstChunk;
  const std::size_t end = layout.chunksEnd(wanted.member);
  std::string chunk;
  std::int64_t taken = 0;
  // False once the remade bytes differ from the member's, or run past its end.
  auto made = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      if (c == end) {
        return false;
      }
      const std::uint32_t length = plan.chunk(c).length;
      const std::size_t part = std::min(bytes.size(), length - chunk.size());
      chunk.append(bytes.substr(0, part));
      bytes.remove_prefix(part);
      if (chunk.size() == length) {
        if (sha256Of(chunk) != index.chunkHash(c)) {
          return false;
        }
        if (plan.state(c) == ChunkPlan::State::toFetch) {
          kept.writeAt(plan.chunk(c).offset, chunk);
          plan.mark(c, ChunkPlan::State::kept);
          taken += length;
        }
        chunk.clear();
        ++c;
      }
    }
    return true;
  };
  try {
    RecipeDeflater deflater(wanted.recipe);
    readSeed(seed.path, seed.size, stop, [&](std::string_view bytes, bool last) {
      return deflater.compress(bytes, last, made);
    });
  } catch (const DeflateFailure&) {
    // Parameters this zlib does not take, or a failure of it: the chunks are fetched.
  }
  return taken;
}

}  // namespace

std::int64_t remadeDeflated(ChunkPlan& plan, const IndexFile& index,
                            const std::vector<SeedFile>& seeds, platform::PositionalFile& kept,
                            const std::stop_token& stop) {
  const IndexLayout& layout = index.layout();
  // Only members that a seed of their content's size could remake are kept in mind, so that
  // what this holds grows with what it may find, not with the index.
  std::set<std::int64_t> seedSizes;
  for (const SeedFile& seed : seeds) {
    seedSizes.insert(seed.size);
  }
  std::vector<Wanted> wanted;
  std::set<std::int64_t> sizes;
  for (std::size_t m = 0; m < layout.members.size(); ++m) {
    if (layout.members[m].recipeAt == 0) {
      continue;
    }
    bool missing = false;
    for (std::size_t c = layout.members[m].firstChunk; c < layout.chunksEnd(m) && !missing; ++c) {
      missing = plan.state(c) == ChunkPlan::State::toFetch;
    }
    if (!missing) {
      continue;
    }
    const DeflateRecipe recipe = *index.recipe(m);
    if (seedSizes.contains(recipe.unpacked)) {
      wanted.push_back({m, recipe, 0});
      sizes.insert(recipe.unpacked);
    }
  }
  if (wanted.empty()) {
    return 0;
  }
  // Only seeds of a size some member needs are hashed, each once.
  std::vector<std::size_t> candidates;
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    if (sizes.contains(seeds[s].size)) {
      candidates.push_back(s);
    }
  }
  std::vector<std::optional<Sha256>> contents(candidates.size());
  inParallel(candidates.size(),
             [&](std::size_t i) { contents[i] = contentOf(seeds[candidates[i]], stop); },
             {.threads = kThreads, .stop = stop});
  std::map<std::pair<std::int64_t, Sha256>, std::size_t> byContent;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (contents[i]) {
      byContent.emplace(std::pair(seeds[candidates[i]].size, *contents[i]), candidates[i]);
    }
  }
  std::erase_if(wanted, [&](Wanted& member) {
    auto found = byContent.find({member.recipe.unpacked, member.recipe.content});
    if (found == byContent.end()) {
      return true;
    }
    member.seed = found->second;
    return false;
  });
  // Members have chunks of their own, so each thread marks only its own in the plan.
  std::atomic<std::int64_t> taken{0};
  inParallel(wanted.size(),
             [&](std::size_t w) {
               taken += remakeMember(wanted[w], plan, index, seeds[wanted[w].seed], kept, stop);
             },
             {.threads = kThreads, .stop = stop});
  return taken;
}

}  // namespace brisvale
