// The seed scan: finding chunks of the package in the files of the installed build. Every
// seed file, up to its given size, is cut with the release's chunker, as the publisher cut
// the package's members, and a chunk whose length and SHA-256 are those of a chunk still to
// fetch is taken for it. The bytes are only located here, hashed as read; the range assembly
// copies them into the kept file at the end, in the pass whose whole hash decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "chunks/chunk_index.hpp"
#include "fetch/chunk_plan.hpp"

namespace brisvale {

// A file that may hold chunks of the package, and how many of its bytes to read: the files
// the installed build's seal lists at their sealed sizes, so that nothing else in the
// bundle (a huge sparse file, say) is read.
struct SeedFile {
  std::filesystem::path path;
  std::int64_t size = 0;
};

// Where a seeded chunk lies: in which of the seed files, at which offset.
struct SeedSource {
  std::uint32_t chunk = 0;
  std::uint32_t file = 0;
  std::int64_t offset = 0;
};

struct SeedFinds {
  std::vector<SeedFile> files;      // every seed file, the largest first
  std::vector<SeedSource> sources;  // of the seeded chunks alone, by chunk
  std::int64_t bytes = 0;           // of the chunks found

  // Where the seeded chunk `c` lies.
  const SeedSource& sourceOf(std::size_t c) const;
};

// Looks for the chunks `plan` still has to fetch in `seeds`, on every core, and marks each
// one found as seeded: a chunk's key picks it, its whole SHA-256 in `index` decides. A file
// that cannot be read is no seed; one that is shorter than its size is read to its end. A
// stop requested on `stop` ends the scan with platform::cancelled().
SeedFinds scanSeeds(ChunkPlan& plan, const IndexFile& index, std::vector<SeedFile> seeds,
                    const std::stop_token& stop);

}  // namespace brisvale
