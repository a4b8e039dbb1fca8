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

ChunkAssembly::ChunkAssembly(ChunkIndex index, platform::PositionalFile& kept,
                             const std::stop_token& stop)
    : stop_(stop),
      index_(std::move(index)),
      plan_(placedChunks(index_), index_.packageBytes),
      kept_(kept) {
  std::size_t c = 0;
  for (const PlacedBytes& bytes : placedInlineBytes(index_)) {
    for (; c < plan_.size() && plan_.chunk(c).offset < bytes.offset; ++c) {
      pieces_.push_back({plan_.chunk(c).offset, plan_.chunk(c).length, c});
    }
    pieces_.push_back(
        {bytes.offset, static_cast<std::int64_t>(bytes.bytes.size()), {}, bytes.bytes});
  }
  for (; c < plan_.size(); ++c) {
    pieces_.push_back({plan_.chunk(c).offset, plan_.chunk(c).length, c});
  }
}

std::int64_t ChunkAssembly::reuseKept() {
  const std::int64_t size = kept_.size();
  std::vector<std::uint8_t> held(plan_.size());
  std::atomic<std::int64_t> reused{0};
  inParallel(plan_.size(), [&](std::size_t c) {
    platform::stopIfRequested(stop_);
    const PlacedChunk& chunk = plan_.chunk(c);
    if (chunk.offset + chunk.length > size) {
      return;
    }
    thread_local std::string buffer;
    buffer.resize(chunk.length);
    if (kept_.readAt(chunk.offset, buffer) == buffer.size() && sha256Of(buffer) == chunk.hash) {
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
  struct Cursor {
    std::size_t piece = 0;
    std::int64_t within = 0;
    Sha256Hasher hasher;
  };
  std::vector<Cursor> cursors(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    auto found = std::lower_bound(
        pieces_.begin(), pieces_.end(), ranges[r].offset,
        [](const Piece& piece, std::int64_t offset) { return piece.offset < offset; });
    cursors[r].piece = static_cast<std::size_t>(found - pieces_.begin());
  }
  platform::RangeRequest request{
      .url = url,
      .total = index_.packageBytes,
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
              const Piece& piece = pieces_.at(cursor.piece);
              const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
                  piece.length - cursor.within, static_cast<std::int64_t>(bytes.size())));
              const std::string_view part = bytes.substr(0, size);
              const bool wanted =
                  piece.chunk && plan_.state(*piece.chunk) == ChunkPlan::State::toFetch;
              if (wanted) {
                kept_.writeAt(offset, part);
                cursor.hasher.update(part);
              }
              cursor.within += static_cast<std::int64_t>(size);
              offset += static_cast<std::int64_t>(size);
              bytes.remove_prefix(size);
              if (cursor.within == piece.length) {
                if (wanted && cursor.hasher.finish() == plan_.chunk(*piece.chunk).hash) {
                  plan_.mark(*piece.chunk, ChunkPlan::State::fetched);
                }
                ++cursor.piece;
                cursor.within = 0;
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
  std::string buffer;
  std::optional<platform::PositionalFile> seed;
  std::size_t seedIndex = 0;
  try {
    for (const Piece& piece : pieces_) {
      platform::stopIfRequested(stop_);
      std::string_view bytes;
      if (!piece.chunk) {
        bytes = piece.bytes;
        kept_.writeAt(piece.offset, bytes);
      } else {
        const std::size_t c = *piece.chunk;
        buffer.resize(static_cast<std::size_t>(piece.length));
        if (plan_.state(c) != ChunkPlan::State::seeded) {
          readWhole(kept_, piece.offset, buffer);
        } else {
          const SeedSource& source = seeds.sources[c];
          if (!seed || seedIndex != source.file) {
            seed = platform::PositionalFile::forReading(seeds.files[source.file].path);
            seedIndex = source.file;
          }
          readWhole(*seed, source.offset, buffer);
          kept_.writeAt(piece.offset, buffer);
        }
        bytes = buffer;
      }
      if (gathered.size() + bytes.size() > gathered.capacity()) {
        hashing.write(gathered);
        gathered.clear();
      }
      gathered.append(bytes);
    }
    hashing.write(gathered);
  } catch (...) {
    hashing.finishAfterFailure();
    throw;
  }
  hashing.finish();
  kept_.resize(index_.packageBytes);
  return hexOf(whole.finish());
}

std::int64_t ChunkAssembly::keepVerifiedPrefix() {
  const std::int64_t prefix = plan_.verifiedPrefix();
  for (const Piece& piece : pieces_) {
    if (piece.offset >= prefix) {
      break;
    }
    if (!piece.chunk) {
      kept_.writeAt(piece.offset, piece.bytes);
    }
  }
  return prefix;
}

}  // namespace brisvale
