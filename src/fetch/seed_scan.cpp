#include "fetch/seed_scan.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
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

SeedFinds scanSeeds(ChunkPlan& plan, const ChunkerParameters& chunker, std::vector<SeedFile> seeds,
                    const std::stop_token& stop) {
  SeedFinds finds;
  std::vector<std::pair<Sha256, std::size_t>> wanted;
  std::vector<bool> wantedLength(chunker.max + 1);
  for (std::size_t c : plan.toFetch()) {
    wanted.emplace_back(plan.chunk(c).hash, c);
    wantedLength[plan.chunk(c).length] = true;
  }
  if (wanted.empty()) {
    return finds;
  }
  std::sort(wanted.begin(), wanted.end());
  // The largest first, so that no core is left with a large file at the end.
  std::sort(seeds.begin(), seeds.end(),
            [](const SeedFile& a, const SeedFile& b) { return a.size > b.size; });
  finds.files = std::move(seeds);
  finds.sources.resize(plan.size());
  // The threads claim a chunk here, so that the first finder alone records its source; the
  // plan itself is marked once they are done.
  std::vector<std::atomic<bool>> claimed(plan.size());
  std::atomic<std::int64_t> seeded{0};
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
    cutStream(read, chunker, [&](std::string_view bytes) {
      const std::int64_t at = chunkStart;
      chunkStart += static_cast<std::int64_t>(bytes.size());
      if (unreadable || bytes.size() >= wantedLength.size() || !wantedLength[bytes.size()]) {
        return;
      }
      const Sha256 hash = sha256Of(bytes);
      auto [first, last] =
          std::equal_range(wanted.begin(), wanted.end(), std::pair<Sha256, std::size_t>(hash, 0),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto it = first; it != last; ++it) {
        if (!claimed[it->second].exchange(true)) {
          finds.sources[it->second] = SeedSource{f, at};
          seeded += static_cast<std::int64_t>(bytes.size());
        }
      }
    });
  });
  for (std::size_t c = 0; c < plan.size(); ++c) {
    if (claimed[c]) {
      plan.mark(c, ChunkPlan::State::seeded);
    }
  }
  finds.bytes = seeded;
  return finds;
}

}  // namespace brisvale
