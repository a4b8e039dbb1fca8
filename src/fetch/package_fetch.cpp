#include "fetch/package_fetch.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "base/parallel.hpp"
#include "chunks/chunk_index.hpp"
#include "chunks/chunker.hpp"
#include "fetch/block_writer.hpp"
#include "hash/file_hash.hpp"
#include "hash/sha256.hpp"
#include "manifest/verify.hpp"
#include "platform/cancellation.hpp"
#include "platform/files.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// Missing chunks this close are fetched in one range: the bytes between cost less than
// another request.
constexpr std::int64_t kMergeGap = 64 << 10;
constexpr std::int64_t kLargestRequest = 8 << 20;
constexpr std::size_t kConnections = 4;

// Something on the chunked way that makes the plain download take over.
class DeltaFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chunker the release names, when its delta member can be used at all.
std::optional<ChunkerParameters> usableDelta(const PackageDelta& delta) {
  auto fits = [](std::int64_t value) { return value > 0 && value <= (std::int64_t{1} << 30); };
  if (delta.bytes < 1 || delta.bytes > kLargestChunkIndex || !isLowerHexHash(delta.sha256) ||
      !fits(delta.chunk_min) || !fits(delta.chunk_avg) || !fits(delta.chunk_max)) {
    return std::nullopt;
  }
  ChunkerParameters parameters{static_cast<std::uint32_t>(delta.chunk_min),
                               static_cast<std::uint32_t>(delta.chunk_avg),
                               static_cast<std::uint32_t>(delta.chunk_max)};
  if (!usableChunker(parameters)) {
    return std::nullopt;
  }
  return parameters;
}

// The kept download of one package: root/.partial/SHA256.zip. Making it removes what an
// earlier package left there, so the folder never holds more than one package.
class KeptFile {
 public:
  KeptFile(const fs::path& folder, const std::string& sha256)
      : folder_(folder), file_(open(folder, folder / (sha256 + ".zip"))) {}
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // Where nothing is kept, nothing is left: an empty file goes, and the folder with it.
  // Clean-up only, so its failures are dropped.
  ~KeptFile() {
    std::error_code ignored;
    if (!moved_ && fs::file_size(path(), ignored) == 0) {
      fs::remove(path(), ignored);
    }
    fs::remove(folder_, ignored);  // only when empty
  }

  platform::PositionalFile& file() { return file_; }
  const fs::path& path() const { return file_.path(); }

  // An empty file in place of what the file holds, for a download from the start. Made
  // anew rather than cut to nothing, which would have ext4 write the whole download back
  // when it is closed (see PositionalFile::resize).
  void startAfresh() {
    if (file_.size() != 0) {
      const fs::path file = path();
      fs::remove(file);
      file_ = open(folder_, file);
    }
  }

  void moveTo(const fs::path& destination) {
    platform::moveNoReplace(path(), destination);
    moved_ = true;
  }

 private:
  static platform::PositionalFile open(const fs::path& folder, const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(folder, error);
    if (status.type() != fs::file_type::directory) {
      if (status.type() != fs::file_type::not_found) {
        fs::remove_all(folder);
      }
      fs::create_directory(folder);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      // Leftovers of another package, or something that is not a file where this package's
      // belongs; a failed removal is tried again next time.
      if (entry.path() != path || entry.symlink_status(error).type() != fs::file_type::regular) {
        fs::remove_all(entry.path(), error);
      }
    }
    return platform::PositionalFile::forWriting(path, 0644);
  }

  fs::path folder_;
  platform::PositionalFile file_;
  bool moved_ = false;
};

// The index the release names, fetched and proven by its size and SHA-256.
ChunkIndex fetchIndex(const PackageOffer& offer, const PackageDelta& delta,
                      const ChunkerParameters& chunker, const platform::HttpSetup& http,
                      const std::stop_token& stop) {
  std::string body;
  platform::HttpRequest request{
      .url = offer.url + ".cidx",
      .idleTimeout = http.downloadIdleTimeout,
      .totalTimeout = http.downloadTimeout,
      .stop = stop,
  };
  platform::HttpReceiver receiver{
      .head =
          [](const platform::HttpHead& head) {
            if (head.status != 200) {
              throw DeltaFault("chunk index: the server answered " + std::to_string(head.status));
            }
          },
      .body =
          [&](std::string_view piece) {
            if (static_cast<std::int64_t>(body.size() + piece.size()) > delta.bytes) {
              throw DeltaFault("chunk index: larger than the release says");
            }
            body.append(piece);
          },
  };
  platform::httpGet(http, request, receiver);
  if (static_cast<std::int64_t>(body.size()) != delta.bytes ||
      hexOf(sha256Of(body)) != delta.sha256) {
    throw DeltaFault("chunk index: not the size and SHA-256 the release names");
  }
  ChunkIndex index;
  try {
    index = decodeChunkIndex(body);
  } catch (const BadChunkIndex& bad) {
    throw DeltaFault(bad.what());
  }
  if (index.packageBytes != offer.bytes || hexOf(index.packageHash) != offer.sha256 ||
      index.chunker != chunker) {
    throw DeltaFault("chunk index: made for another package");
  }
  return index;
}

// A part of the package in order: a chunk, or bytes held in the index.
struct Piece {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::optional<std::size_t> chunk;
  std::string_view bytes;  // of inline bytes, a view into the index
};

// The package put together in the kept file from the index, the file's earlier content, the
// seeds and fetched ranges. A chunk is present once its bytes in the kept file have been
// hashed and found right; seeded once a seed file has been found to hold it, hashed as read.
// Seeded chunks and inline bytes are written by the final pass in package order, which
// hashes the whole file as it goes: nothing the seeds hold is trusted unless that hash is
// the package's.
class ChunkAssembly {
 public:
  ChunkAssembly(ChunkIndex index, platform::PositionalFile& kept, FetchReport& report,
                const std::stop_token& stop)
      : stop_(stop),
        index_(std::move(index)),
        chunks_(placedChunks(index_)),
        state_(chunks_.size()),
        sources_(chunks_.size()),
        kept_(kept),
        report_(report) {
    std::size_t c = 0;
    for (const PlacedBytes& bytes : placedInlineBytes(index_)) {
      for (; c < chunks_.size() && chunks_[c].offset < bytes.offset; ++c) {
        pieces_.push_back({chunks_[c].offset, chunks_[c].length, c});
      }
      pieces_.push_back(
          {bytes.offset, static_cast<std::int64_t>(bytes.bytes.size()), {}, bytes.bytes});
    }
    for (; c < chunks_.size(); ++c) {
      pieces_.push_back({chunks_[c].offset, chunks_[c].length, c});
    }
  }

  // Takes every chunk the kept file already holds at its place.
  void reuseKept() {
    const std::int64_t size = kept_.size();
    std::atomic<std::int64_t> reused{0};
    inParallel(chunks_.size(), [&](std::size_t c) {
      platform::stopIfRequested(stop_);
      const PlacedChunk& chunk = chunks_[c];
      if (chunk.offset + chunk.length > size) {
        return;
      }
      thread_local std::string buffer;
      buffer.resize(chunk.length);
      if (kept_.readAt(chunk.offset, buffer) == buffer.size() && sha256Of(buffer) == chunk.hash) {
        state_[c] = kPresent;
        reused += chunk.length;
      }
    });
    report_.reused = reused;
  }

  // Finds the missing chunks in the files under `folders`, each chunk hashed as it is read.
  // A file that cannot be read is no seed.
  void seedFrom(const std::vector<fs::path>& folders) {
    std::vector<std::pair<Sha256, std::size_t>> wanted;
    std::vector<bool> wantedLength(index_.chunker.max + 1);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      if (state_[c] == kMissing) {
        wanted.emplace_back(chunks_[c].hash, c);
        wantedLength[chunks_[c].length] = true;
      }
    }
    if (wanted.empty()) {
      return;
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::pair<std::uintmax_t, fs::path>> files;
    for (const fs::path& folder : folders) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
           it.increment(error)) {
        std::error_code statError;
        if (it->symlink_status(statError).type() == fs::file_type::regular) {
          files.emplace_back(it->file_size(statError), it->path());
        }
      }
    }
    // The largest first, so that no core is left with a large file at the end.
    std::sort(files.begin(), files.end(), std::greater<>());
    for (auto& [size, path] : files) {
      seedFiles_.push_back(std::move(path));
    }
    std::atomic<std::int64_t> seeded{0};
    inParallel(seedFiles_.size(), [&](std::size_t f) {
      platform::stopIfRequested(stop_);
      std::optional<platform::PositionalFile> seed;
      try {
        seed = platform::PositionalFile::forReading(seedFiles_[f]);
      } catch (const fs::filesystem_error&) {
        return;
      }
      std::int64_t position = 0;
      std::int64_t chunkStart = 0;
      bool unreadable = false;
      auto read = [&](std::span<char> buffer) -> std::size_t {
        try {
          std::size_t got = seed->readAt(position, buffer);
          position += static_cast<std::int64_t>(got);
          return got;
        } catch (const fs::filesystem_error&) {
          unreadable = true;
          return 0;
        }
      };
      cutStream(read, index_.chunker, [&](std::string_view bytes) {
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
          std::uint8_t expected = kMissing;
          if (state_[it->second].compare_exchange_strong(expected, kClaimed)) {
            sources_[it->second] = Source{f, at};
            state_[it->second] = kSeeded;
            seeded += static_cast<std::int64_t>(bytes.size());
          }
        }
      });
    });
    report_.seeded = seeded;
  }

  // Missing chunks as ranges, and the bytes they take.
  std::vector<platform::ByteRange> plan(const std::vector<std::size_t>& missing) const {
    std::vector<platform::ByteRange> ranges;
    for (std::size_t c : missing) {
      const PlacedChunk& chunk = chunks_[c];
      if (!ranges.empty()) {
        platform::ByteRange& last = ranges.back();
        const std::int64_t end = last.offset + last.length;
        if (chunk.offset - end <= kMergeGap &&
            chunk.offset + chunk.length - last.offset <= kLargestRequest) {
          last.length = chunk.offset + chunk.length - last.offset;
          continue;
        }
      }
      ranges.push_back({chunk.offset, chunk.length});
    }
    return ranges;
  }

  // Chunks neither present nor found in a seed.
  std::vector<std::size_t> missing() const {
    std::vector<std::size_t> found;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      if (state_[c] == kMissing) {
        found.push_back(c);
      }
    }
    return found;
  }

  static std::int64_t bytesOf(const std::vector<platform::ByteRange>& ranges) {
    std::int64_t total = 0;
    for (const platform::ByteRange& range : ranges) {
      total += range.length;
    }
    return total;
  }

  // Fetches `ranges`; every missing chunk in them is written and hashed as it arrives, and
  // is present when its hash is right. Other chunks and inline bytes inside a range are
  // neither written nor trusted.
  void fetch(const std::vector<platform::ByteRange>& ranges, const std::string& url,
             const platform::HttpSetup& http, const std::function<void(std::int64_t)>& received) {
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
        .totalTimeout = http.downloadTimeout,
        .stop = stop_,
    };
    platform::RangeReceiver receiver{
        .body =
            [&](std::size_t r, std::int64_t offset, std::string_view bytes) {
              report_.fetched += static_cast<std::int64_t>(bytes.size());
              Cursor& cursor = cursors[r];
              while (!bytes.empty()) {
                const Piece& piece = pieces_.at(cursor.piece);
                const auto size = static_cast<std::size_t>(std::min<std::int64_t>(
                    piece.length - cursor.within, static_cast<std::int64_t>(bytes.size())));
                const std::string_view part = bytes.substr(0, size);
                const bool wanted = piece.chunk && state_[*piece.chunk] == kMissing;
                if (wanted) {
                  kept_.writeAt(offset, part);
                  cursor.hasher.update(part);
                }
                cursor.within += static_cast<std::int64_t>(size);
                offset += static_cast<std::int64_t>(size);
                bytes.remove_prefix(size);
                if (cursor.within == piece.length) {
                  if (wanted && cursor.hasher.finish() == chunks_[*piece.chunk].hash) {
                    state_[*piece.chunk] = kPresent;
                  }
                  ++cursor.piece;
                  cursor.within = 0;
                }
              }
              received(report_.fetched);
            },
        .done = nullptr,
    };
    platform::httpGetRanges(http, request, receiver);
  }

  // Writes the inline bytes and the seeded chunks into the kept file in one pass in package
  // order, and returns the SHA-256 of the whole, hashed on a thread of its own as the pass
  // goes. Every chunk must be present or seeded. A seed that cannot be read any more fails
  // the pass.
  std::string assemble() {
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
          if (state_[c] == kPresent) {
            readWhole(kept_, piece.offset, buffer);
          } else {
            const Source& source = sources_[c];
            if (!seed || seedIndex != source.file) {
              seed = platform::PositionalFile::forReading(seedFiles_[source.file]);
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

  // The end of what the kept file verifiably holds from its start on, its inline bytes
  // written where they lie before it; 0 unless that is at least one chunk, as inline bytes
  // alone are not worth a range and a hash of the result.
  std::int64_t keepVerifiedPrefix() {
    std::size_t c = 0;
    while (c < chunks_.size() && state_[c] == kPresent) {
      ++c;
    }
    if (c == 0) {
      return 0;
    }
    const std::int64_t prefix = c == chunks_.size() ? index_.packageBytes : chunks_[c].offset;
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

 private:
  static constexpr std::uint8_t kMissing = 0;
  static constexpr std::uint8_t kClaimed = 1;
  static constexpr std::uint8_t kSeeded = 2;
  static constexpr std::uint8_t kPresent = 3;

  struct Source {
    std::size_t file = 0;
    std::int64_t offset = 0;
  };

  static void readWhole(const platform::PositionalFile& file, std::int64_t offset,
                        std::string& buffer) {
    if (file.readAt(offset, buffer) != buffer.size()) {
      throw DeltaFault(file.path().string() + " is shorter than it was");
    }
  }

  const std::stop_token& stop_;
  ChunkIndex index_;
  std::vector<PlacedChunk> chunks_;
  std::vector<Piece> pieces_;
  std::vector<std::atomic<std::uint8_t>> state_;
  std::vector<Source> sources_;
  std::vector<fs::path> seedFiles_;
  platform::PositionalFile& kept_;
  FetchReport& report_;
};

// The kept file's assembled bytes are not the package after all: only a fresh download
// helps.
class AssembledWrong : public DeltaFault {
 public:
  using DeltaFault::DeltaFault;
};

// Tries the chunked way. Returns nothing once the kept file holds the package, or where the
// plain download may continue from when fetching the rest by ranges would take more than
// half the package. Throws DeltaFault or what the lower layers throw.
std::optional<std::int64_t> byChunks(std::optional<ChunkAssembly>& assembly, KeptFile& kept,
                                     const PackageOffer& offer, const PackageDelta& delta,
                                     const ChunkerParameters& chunker,
                                     const std::vector<fs::path>& seeds,
                                     const Download::Progress& progress,
                                     const platform::HttpSetup& http, FetchReport& report,
                                     const std::stop_token& stop) {
  assembly.emplace(fetchIndex(offer, delta, chunker, http, stop), kept.file(), report, stop);
  assembly->reuseKept();
  assembly->seedFrom(seeds);
  std::vector<std::size_t> missing = assembly->missing();
  std::vector<platform::ByteRange> ranges = assembly->plan(missing);
  const std::int64_t toFetch = ChunkAssembly::bytesOf(ranges);
  if (toFetch > offer.bytes / 2) {
    report.faults.emplace_back("more than half the package is missing");
    return assembly->keepVerifiedPrefix();
  }
  const std::int64_t before = report.fetched;
  auto received = [&](std::int64_t fetched) {
    progress(std::min(1.0, static_cast<double>(fetched - before) /
                               static_cast<double>(std::max<std::int64_t>(1, toFetch))));
  };
  // A chunk that arrives wrong is asked for once more.
  for (int round = 0; round < 2 && !missing.empty(); ++round) {
    assembly->fetch(ranges, offer.url, http, received);
    platform::stopIfRequested(stop);
    missing = assembly->missing();
    ranges = assembly->plan(missing);
  }
  if (!missing.empty()) {
    throw DeltaFault("chunks arrived wrong twice");
  }
  std::string assembled = assembly->assemble();
  if (assembled != offer.sha256) {
    throw AssembledWrong("the assembled package does not have the package's SHA-256");
  }
  report.sha256 = std::move(assembled);
  return std::nullopt;
}

// The rest of the package from `from` on, by one range; the file must then be the package.
// Returns false, with the reason in the report, when the server does not give that range or
// the result is not the package.
bool continueDownload(KeptFile& kept, const PackageOffer& offer, std::int64_t from,
                      const Download::Progress& progress, const platform::HttpSetup& http,
                      FetchReport& report, const std::stop_token& stop) {
  platform::PositionalFile& file = kept.file();
  file.resize(from);
  if (from < offer.bytes) {
    std::int64_t written = from;
    BlockWriter writer([&](std::string_view block) {
      file.writeAt(written, block);
      written += static_cast<std::int64_t>(block.size());
    });
    const std::int64_t rest = offer.bytes - from;
    std::int64_t received = 0;
    platform::RangeRequest request{
        .url = offer.url,
        .total = offer.bytes,
        .ranges = {{from, rest}},
        .connections = 1,
        .idleTimeout = http.downloadIdleTimeout,
        .totalTimeout = http.downloadTimeout,
        .stop = stop,
    };
    platform::RangeReceiver receiver{
        .body =
            [&](std::size_t, std::int64_t, std::string_view bytes) {
              received += static_cast<std::int64_t>(bytes.size());
              report.fetched += static_cast<std::int64_t>(bytes.size());
              progress(static_cast<double>(received) / static_cast<double>(rest));
              writer.write(bytes);
            },
        .done = nullptr,
    };
    try {
      platform::httpGetRanges(http, request, receiver);
    } catch (const platform::RangeRefused& refused) {
      report.faults.emplace_back(refused.what());
      return false;
    } catch (...) {
      writer.finishAfterFailure();
      throw;
    }
    writer.finish();
  }
  std::string whole = fileHash(kept.path());
  if (whole != offer.sha256) {
    report.faults.emplace_back("the continued download does not have the package's SHA-256");
    return false;
  }
  report.resumedFrom = from;
  report.sha256 = std::move(whole);
  return true;
}

}  // namespace

FetchReport fetchPackage(const PackageOffer& offer, const fs::path& destination,
                         const PackagePlaces& places, const Download::Progress& progress,
                         const platform::HttpSetup& http, const std::stop_token& stop) {
  FetchReport report;
  KeptFile kept(places.kept, offer.sha256);
  std::int64_t from = kept.file().size();
  if (from > offer.bytes) {
    from = 0;
  }

  const std::optional<ChunkerParameters> chunker =
      offer.delta ? usableDelta(*offer.delta) : std::nullopt;
  if (chunker) {
    std::optional<ChunkAssembly> assembly;
    try {
      std::optional<std::int64_t> rest = byChunks(assembly, kept, offer, *offer.delta, *chunker,
                                                  places.seeds, progress, http, report, stop);
      if (!rest) {
        report.byChunks = true;
        kept.moveTo(destination);
        return report;
      }
      from = *rest;
    } catch (const AssembledWrong& wrong) {
      report.faults.emplace_back(wrong.what());
      from = 0;
    } catch (const std::exception& fault) {
      // An install abandoned by its caller ends here; every other fault of this way, the
      // network's and the disk's included, leaves the plain download to do the work or to
      // meet the same failure itself.
      platform::stopIfRequested(stop);
      report.faults.emplace_back(fault.what());
      if (assembly) {
        from = assembly->keepVerifiedPrefix();
      }
    }
  } else if (offer.delta) {
    report.faults.emplace_back("the release's delta member cannot be used");
  }

  if (from > 0 && continueDownload(kept, offer, from, progress, http, report, stop)) {
    kept.moveTo(destination);
    return report;
  }
  kept.startAfresh();
  Download download(destination, offer.bytes, progress, http);
  download.fetchInto(offer.url, kept.file(), stop);
  report.fetched += kept.file().size();
  // Cut to nothing first and written from its start by the download alone.
  report.sha256 = download.writtenSha256();
  kept.moveTo(destination);
  return report;
}

}  // namespace brisvale
