// Deflated members made again from the installed build. A member's compressed bytes are
// found in no installed file, but a member whose index names how it was compressed (its
// recipe) and the SHA-256 of its content can be compressed once more from an installed file
// with that content: the same zlib with the same parameters gives the same bytes. Each
// chunk made so is taken only where its SHA-256 is the one the index names; a zlib that
// compresses differently just fails the chunk hashes, and those chunks are fetched.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "chunks/chunk_index.hpp"
#include "fetch/chunk_plan.hpp"
#include "fetch/seed_scan.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {

// For every member of `index` with a recipe and a chunk still to fetch in `plan`: finds a
// seed of the recipe's size and content SHA-256, compresses it by the recipe, one member on
// each core at a time and streaming (a few MiB each), writes each chunk whose SHA-256 is
// right at its place in `kept` and marks it kept. A member's remaking ends at its first
// wrong chunk, since the rest would differ too. Returns the bytes of the chunks taken. A
// seed that cannot be read is none; a write to `kept` that fails passes up, as does a stop
// requested on `stop`, with platform::cancelled().
std::int64_t remadeDeflated(ChunkPlan& plan, const IndexFile& index,
                            const std::vector<SeedFile>& seeds, platform::PositionalFile& kept,
                            const std::stop_token& stop);

}  // namespace brisvale
