#include "fetch/seed_scan.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/parallel.hpp"
#include "hash/sha256.hpp"
#include "platform/cancellation.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {

namespace fs = std::filesystem;

const SeedSource& SeedFinds::sourceOf(std::size_t c) const {
  auto found = std::lower_bound(
      sources.begin(), sources.end(), c,
      [](const SeedSource& source, std::size_t chunk) { return source.chunk < chunk; });
  return *found;
}

SeedFinds scanSeeds(ChunkPlan& plan, const IndexFile& index, std::vector<SeedFile> seeds,
                    const std::stop_token& stop) {
  SeedFinds finds;
  const ChunkerParameters& chunker = index.layout().chunker;
  const std::vector<std::uint64_t>& keys = index.layout().chunkKeys;
  // The chunks to fetch by key: four bytes each, however many chunks the index holds.
  std::vector<std::uint32_t> wanted;
  std::vector<bool> wantedLength(chunker.max + 1);
  for (std::size_t c = 0; c < plan.size(); ++c) {
    if (plan.state(c) == ChunkPlan::State::toFetch) {
      wanted.push_back(static_cast<std::uint32_t>(c));
      wantedLength[plan.chunk(c).length] = true;
    }
  }
  if (wanted.empty()) {
    return finds;
  }
  std::sort(wanted.begin(), wanted.end(),
            [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  // The largest first, so that no core is left with a large file at the end.
  std::sort(seeds.begin(), seeds.end(),
            [](const SeedFile& a, const SeedFile& b) { return a.size > b.size; });
  finds.files = std::move(seeds);
  // The threads claim a chunk here, so that the first finder alone records its source; the
  // plan itself is marked once they are done.
  std::vector<std::atomic<bool>> claimed(plan.size());
  std::atomic<std::int64_t> seeded{0};
  std::mutex found;
  inParallel(finds.files.size(), [&](std::size_t f) {
    platform::stopIfRequested(stop);
    std::optional<platform::PositionalFile> seed;
    try {
      seed = platform::PositionalFile::forReading(finds.files[f].path);
    } catch (const fs::filesystem_error&) {
      return;
    }
    std::int64_t position = 0;
    std::int64_t chunkStart = 0;
    bool unreadable = false;
    const std::int64_t size = finds.files[f].size;
    auto read = [&](std::span<char> buffer) -> std::size_t {
      try {
        const auto left = static_cast<std::size_t>(size - position);
        std::size_t got = seed->readAt(position, buffer.first(std::min(buffer.size(), left)));
        position += static_cast<std::int64_t>(got);
        return got;
      } catch (const fs::filesystem_error&) {
        unreadable = true;
        return 0;
      }
    };
    std::vector<SeedSource> mine;
    cutStream(read, chunker, [&](std::string_view bytes) {
      const std::int64_t at = chunkStart;
      chunkStart += static_cast<std::int64_t>(bytes.size());
      if (unreadable || bytes.size() >= wantedLength.size() || !wantedLength[bytes.size()]) {
        return;
      }
      const Sha256 hash = sha256Of(bytes);
      const std::uint64_t key = chunkKeyOf(hash);
      const auto first = std::partition_point(wanted.begin(), wanted.end(),
                                              [&](std::uint32_t c) { return keys[c] < key; });
      const auto last = std::partition_point(first, wanted.end(),
                                             [&](std::uint32_t c) { return keys[c] == key; });
      for (auto it = first; it != last; ++it) {
        if (plan.chunk(*it).length == bytes.size() && !claimed[*it].load() &&
            index.chunkHash(*it) == hash && !claimed[*it].exchange(true)) {
          mine.push_back(SeedSource{*it, static_cast<std::uint32_t>(f), at});
          seeded += static_cast<std::int64_t>(bytes.size());
        }
      }
    });
    const std::lock_guard lock(found);
    finds.sources.insert(finds.sources.end(), mine.begin(), mine.end());
  });
  std::sort(finds.sources.begin(), finds.sources.end(),
            [](const SeedSource& a, const SeedSource& b) { return a.chunk < b.chunk; });
  for (const SeedSource& source : finds.sources) {
    plan.mark(source.chunk, ChunkPlan::State::seeded);
  }
  finds.bytes = seeded;
  return finds;
}

}  // namespace brisvale
