#include "fetch/chunk_assembly.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/parallel.hpp"
#include "fetch/block_writer.hpp"
#include "hash/sha256.hpp"
#include "platform/cancellation.hpp"

namespace brisvale {
namespace {

constexpr std::size_t kConnections = 4;
// Rounds of ranges that may fail on the way before the chunked way gives up.
constexpr int kFailedRoundsAtMost = 4;

void readWhole(const platform::PositionalFile& file, std::int64_t offset, std::string& buffer) {
  if (file.readAt(offset, buffer) != buffer.size()) {
    throw std::runtime_error(file.path().string() + " is shorter than it was");
  }
}

}  // namespace

ChunkAssembly::ChunkAssembly(IndexFile index, platform::PositionalFile& kept,
                             const std::stop_token& stop)
    : stop_(stop),
      index_(std::move(index)),
      plan_(index_.takePlaces(), index_.layout().packageBytes),
      kept_(kept) {}

std::int64_t ChunkAssembly::inlineOffset(std::size_t m) const {
  const IndexLayout::Member& member = index_.layout().members[m];
  return plan_.chunk(member.firstChunk).offset - member.before.length;
}

void ChunkAssembly::writeInline(const IndexSpan& span, std::int64_t offset,
                                const std::function<void(std::string_view)>& written) {
  index_.readSpan(span, [&](std::string_view piece) {
    kept_.writeAt(offset, piece);
    offset += static_cast<std::int64_t>(piece.size());
    written(piece);
  });
}

std::int64_t ChunkAssembly::reuseKept() {
  const std::int64_t size = kept_.size();
  std::vector<std::uint8_t> held(plan_.size());
  std::atomic<std::int64_t> reused{0};
  inParallel(plan_.size(), [&](std::size_t c) {
    platform::stopIfRequested(stop_);
    const ChunkPlan::Chunk chunk = plan_.chunk(c);
    if (chunk.offset + chunk.length > size) {
      return;
    }
    thread_local std::string buffer;
    buffer.resize(chunk.length);
    if (kept_.readAt(chunk.offset, buffer) == buffer.size() &&
        sha256Of(buffer) == index_.chunkHash(c)) {
      held[c] = 1;
      reused += chunk.length;
    }
  });
  for (std::size_t c = 0; c < plan_.size(); ++c) {
    if (held[c] != 0) {
      plan_.mark(c, ChunkPlan::State::kept);
    }
  }
  return reused;
}

bool ChunkAssembly::fetchMissing(const std::string& url, const platform::HttpSetup& http,
                                 const platform::SharedTimeLimit& limit, const Receipts& receipts) {
  // A chunk that arrives wrong is asked for once more. A round that fails on the way is
  // asked again for the chunks it had not yet brought whole and right, after a pause that
  // doubles each time; only a server failing every time ends the chunked way.
  int wholeRounds = 0;
  int failedRounds = 0;
  std::chrono::milliseconds pause = http.rangeRetryPause;
  for (;;) {
    const std::vector<platform::ByteRange> ranges =
        plan_.ranges(http.rangeMergeGap.value_or(kMergeGap));
    if (ranges.empty()) {
      return true;
    }
    if (wholeRounds == 2) {
      return false;
    }
    const std::int64_t bytes = bytesOf(ranges);
    receipts.round(bytes);
    try {
      fetchRanges(ranges, url, http, std::min(platform::extrasTimeout(http, bytes), limit.left()),
                  receipts.received);
      ++wholeRounds;
    } catch (const platform::RangeCut&) {
      retryAfter(pause, ++failedRounds, limit);
    } catch (const platform::HttpError&) {
      retryAfter(pause, ++failedRounds, limit);
    }
    platform::stopIfRequested(stop_);
  }
}

void ChunkAssembly::retryAfter(std::chrono::milliseconds& pause, int failedRounds,
                               const platform::SharedTimeLimit& limit) const {
  platform::stopIfRequested(stop_);
  if (failedRounds == kFailedRoundsAtMost) {
    throw;  // the fault of the last round
  }
  std::mutex mutex;
  std::unique_lock lock(mutex);
  std::condition_variable_any().wait_for(lock, stop_, std::min(pause, limit.left()),
                                         [] { return false; });
  pause *= 2;
}

void ChunkAssembly::fetchRanges(const std::vector<platform::ByteRange>& ranges,
                                const std::string& url, const platform::HttpSetup& http,
                                std::chrono::milliseconds totalTimeout,
                                const std::function<void(std::int64_t)>& received) {
  // Where each range is: the chunk it is in or comes to next, and how much of that chunk
  // it has brought.
  struct Cursor {
    std::size_t chunk = 0;
    Sha256Hasher hasher;
  };
  std::vector<Cursor> cursors(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    // The first chunk that ends after the range's start.
    std::size_t low = 0;
    std::size_t high = plan_.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const ChunkPlan::Chunk chunk = plan_.chunk(middle);
      if (chunk.offset + chunk.length <= ranges[r].offset) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    const std::size_t c = low;
    cursors[r].chunk = c;
  }
  platform::RangeRequest request{
      .url = url,
      .total = index_.layout().packageBytes,
      .ranges = ranges,
      .connections = kConnections,
      .idleTimeout = http.downloadIdleTimeout,
      .totalTimeout = totalTimeout,
      .stop = stop_,
  };
  platform::RangeReceiver receiver{
      .body =
          [&](std::size_t r, std::int64_t offset, std::string_view bytes) {
            received(static_cast<std::int64_t>(bytes.size()));
            Cursor& cursor = cursors[r];
            while (!bytes.empty()) {
              if (cursor.chunk == plan_.size()) {
                return;  // inline bytes after the last chunk
              }
              const ChunkPlan::Chunk chunk = plan_.chunk(cursor.chunk);
              if (offset < chunk.offset) {
                // Inline bytes before the chunk: the index holds them.
                const auto skipped = static_cast<std::size_t>(std::min<std::int64_t>(
                    chunk.offset - offset, static_cast<std::int64_t>(bytes.size())));
                offset += static_cast<std::int64_t>(skipped);
                bytes.remove_prefix(skipped);
                continue;
              }
              const std::int64_t end = chunk.offset + chunk.length;
              const auto size = static_cast<std::size_t>(
                  std::min<std::int64_t>(end - offset, static_cast<std::int64_t>(bytes.size())));
              const std::string_view part = bytes.substr(0, size);
              const bool wanted = plan_.state(cursor.chunk) == ChunkPlan::State::toFetch;
              if (wanted) {
                kept_.writeAt(offset, part);
                cursor.hasher.update(part);
              }
              offset += static_cast<std::int64_t>(size);
              bytes.remove_prefix(size);
              if (offset == end) {
                if (wanted && cursor.hasher.finish() == index_.chunkHash(cursor.chunk)) {
                  plan_.mark(cursor.chunk, ChunkPlan::State::fetched);
                }
                ++cursor.chunk;
              }
            }
          },
      .done = nullptr,
  };
  platform::httpGetRanges(http, request, receiver);
}

std::string ChunkAssembly::assemble(const SeedFinds& seeds) {
  Sha256Hasher whole;
  BlockWriter hashing([&whole](std::string_view block) { whole.update(block); });
  std::string gathered;
  gathered.reserve(kReceiveBuffer);
  auto hashed = [&](std::string_view bytes) {
    if (gathered.size() + bytes.size() > gathered.capacity()) {
      hashing.write(gathered);
      gathered.clear();
    }
    gathered.append(bytes);
  };
  std::string buffer;
  std::optional<platform::PositionalFile> seed;
  std::size_t seedIndex = 0;
  const IndexLayout& layout = index_.layout();
  try {
    for (std::size_t m = 0; m < layout.members.size(); ++m) {
      platform::stopIfRequested(stop_);
      writeInline(layout.members[m].before, inlineOffset(m), hashed);
      for (std::size_t c = layout.members[m].firstChunk; c < layout.chunksEnd(m); ++c) {
        platform::stopIfRequested(stop_);
        const ChunkPlan::Chunk chunk = plan_.chunk(c);
        buffer.resize(chunk.length);
        if (plan_.state(c) != ChunkPlan::State::seeded) {
          readWhole(kept_, chunk.offset, buffer);
        } else {
          const SeedSource& source = seeds.sourceOf(c);
          if (!seed || seedIndex != source.file) {
            seed = platform::PositionalFile::forReading(seeds.files[source.file].path);
            seedIndex = source.file;
          }
          readWhole(*seed, source.offset, buffer);
          kept_.writeAt(chunk.offset, buffer);
        }
        hashed(buffer);
      }
    }
    writeInline(layout.after, layout.packageBytes - layout.after.length, hashed);
    hashing.write(gathered);
  } catch (...) {
    hashing.finishAfterFailure();
    throw;
  }
  hashing.finish();
  kept_.resize(layout.packageBytes);
  return hexOf(whole.finish());
}

std::int64_t ChunkAssembly::keepVerifiedPrefix() {
  const std::int64_t prefix = plan_.verifiedPrefix();
  const IndexLayout& layout = index_.layout();
  auto nothing = [](std::string_view) {};
  for (std::size_t m = 0; m < layout.members.size() && inlineOffset(m) < prefix; ++m) {
    writeInline(layout.members[m].before, inlineOffset(m), nothing);
  }
  if (prefix == layout.packageBytes) {
    writeInline(layout.after, layout.packageBytes - layout.after.length, nothing);
  }
  return prefix;
}

}  // namespace brisvale
