#include "fetch/package_fetch.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "chunks/index_rules.hpp"
#include "fetch/block_writer.hpp"
#include "fetch/chunk_assembly.hpp"
#include "fetch/deflate_seed.hpp"
#include "fetch/kept_file.hpp"
#include "fetch/seed_scan.hpp"
#include "hash/file_hash.hpp"
#include "platform/cancellation.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// Whether `fault` is the local disk's refusal to take more bytes: the plain download would
// write the same disk and meet it too, after fetching the whole package for nothing.
bool diskFault(const std::exception& fault) {
  const auto* system = dynamic_cast<const std::system_error*>(&fault);
  if (system == nullptr || (system->code().category() != std::system_category() &&
                            system->code().category() != std::generic_category())) {
    return false;
  }
  switch (system->code().value()) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EIO:
      return true;
    default:
      return false;
  }
}

// Where an attempt leaves the fetch: the kept file holds the package, or the next way is
// to continue the kept file from `from` on, or to download the whole package afresh.
struct Attempt {
  enum class Next { done, continueFrom, startAfresh };
  Next next = Next::startAfresh;
  std::int64_t from = 0;

  static Attempt done() { return {Next::done, 0}; }
  static Attempt continueFrom(std::int64_t from) {
    return from > 0 ? Attempt{Next::continueFrom, from} : startAfresh();
  }
  static Attempt startAfresh() { return {Next::startAfresh, 0}; }
};

// The figures of the bytes a fetch takes from the network, over all its requests: what is
// received counts on, and each new plan (the ranges of a round, a continuation, a whole
// download) sets the total to what has come plus what that plan still brings.
class Tally {
 public:
  Tally(const FetchProgress& progress, FetchReport& report)
      : progress_(progress), report_(report) {}

  // `bytes` more are to come, beside what has come already: shown with the first of them.
  void expect(std::int64_t bytes) { figures_.total = figures_.done + bytes; }
  // Bytes of the package's body received.
  void received(std::int64_t bytes) {
    report_.fetched += bytes;
    receivedOther(bytes);
    progress_(figures_);
  }
  // Bytes received that are not the package's, the chunk index's: counted, and shown with
  // the next report, as the package's bytes are what the player waits for.
  void receivedOther(std::int64_t bytes) {
    figures_.done += bytes;
    figures_.total = std::max(figures_.total, figures_.done);
  }
  // Nothing more is to come: the package is whole.
  void finished() {
    figures_.total = figures_.done;
    progress_(figures_);
  }
  std::int64_t done() const { return figures_.done; }

 private:
  const FetchProgress& progress_;
  FetchReport& report_;
  FetchedBytes figures_;
};

// The index the release names, fetched into a file of its own beside the kept download
// and proven as usableIndex proves it, then read from that file as it is used: an index
// may be far larger than what the fetch should hold in memory. The file has no name once
// it is open, so nothing of it outlives the fetch. A fault on its way is thrown as
// UnusableIndex.
IndexFile fetchIndex(const PackageOffer& offer, const fs::path& folder,
                     const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                     Tally& tally, const std::stop_token& stop) {
  const PackageDelta& delta = *offer.delta;
  const fs::path spool = keptPackage(folder, offer.sha256).string() + kChunkIndexSuffix;
  auto file =
      std::make_shared<platform::PositionalFile>(platform::PositionalFile::forWriting(spool));
  fs::remove(spool);
  file->resize(0);
  std::int64_t received = 0;
  Sha256Hasher hasher;
  platform::HttpRequest request{
      .url = chunkIndexBeside(offer.url),
      .idleTimeout = http.downloadIdleTimeout,
      .totalTimeout = std::min(platform::extrasTimeout(http, delta.bytes), limit.left()),
      .stop = stop,
  };
  platform::HttpReceiver receiver{
      .head =
          [](const platform::HttpHead& head) {
            if (head.status != 200) {
              throw UnusableIndex("chunk index: the server answered " +
                                  std::to_string(head.status));
            }
          },
      .body =
          [&](std::string_view piece) {
            if (received + static_cast<std::int64_t>(piece.size()) > delta.bytes) {
              throw UnusableIndex("chunk index: larger than the release says");
            }
            file->writeAt(received, piece);
            hasher.update(piece);
            received += static_cast<std::int64_t>(piece.size());
            tally.receivedOther(static_cast<std::int64_t>(piece.size()));
          },
  };
  tally.expect(delta.bytes);
  platform::httpGet(http, request, receiver);
  if (received != delta.bytes || hexOf(hasher.finish()) != delta.sha256) {
    throw UnusableIndex("chunk index: not the size and SHA-256 the release names");
  }
  try {
    IndexFile index([file](std::int64_t offset,
                           std::span<char> buffer) { return file->readAt(offset, buffer); },
                    received);
    requireIndexOf(index.layout(), delta, offer.bytes, offer.sha256);
    return index;
  } catch (const BadChunkIndex& bad) {
    throw UnusableIndex(bad.what());
  }
}

// The chunked way, for an offer with a usable delta member: the plan made from the index,
// what the kept file and the seeds hold taken, the rest fetched as ranges, the whole
// assembled in the kept file. Any fault on the way (the network's and the disk's included)
// is recorded and leaves the plain download to do the work, continuing from what the kept
// file verifiably holds; only a stop passes up.
class ChunkedAttempt {
 public:
  ChunkedAttempt(const PackageOffer& offer, KeptFile& kept, Tally& tally,
                 const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                 FetchReport& report, const std::stop_token& stop)
      : offer_(offer),
        kept_(kept),
        tally_(tally),
        http_(http),
        limit_(limit),
        report_(report),
        stop_(stop) {}

  // `unproven` is where the plain download continues when no plan could be made.
  Attempt run(const std::vector<SeedFile>& seeds, std::int64_t unproven) {
    try {
      return assemble(seeds);
    } catch (const platform::HttpError& fault) {
      return serverFault(fault);
    } catch (const platform::RangeRefused& fault) {
      return serverFault(fault);
    } catch (const std::exception& fault) {
      // An install abandoned by its caller ends here; every other fault of this way leaves
      // the plain download to do the work or to meet the same failure itself.
      platform::stopIfRequested(stop_);
      if (diskFault(fault)) {
        throw;
      }
      report_.faults.emplace_back(fault.what());
      return Attempt::continueFrom(assembly_ ? assembly_->keepVerifiedPrefix() : unproven);
    }
  }

 private:
  Attempt assemble(const std::vector<SeedFile>& seeds) {
    IndexFile index = fetchIndex(offer_, kept_.path().parent_path(), http_, limit_, tally_, stop_);
    // Before the first chunk is written at its place, which may leave holes before it.
    kept_.markOutOfOrder();
    ChunkAssembly& assembly = assembly_.emplace(std::move(index), kept_.file(), stop_);
    report_.reused = assembly.reuseKept();
    const SeedFinds found = scanSeeds(assembly.plan(), assembly.index(), seeds, stop_);
    report_.seeded =
        found.bytes + remadeDeflated(assembly.plan(), assembly.index(), seeds, kept_.file(), stop_);
    const std::int64_t toFetch =
        bytesOf(assembly.plan().ranges(http_.rangeMergeGap.value_or(kMergeGap)));
    if (toFetch > offer_.bytes / 2) {
      return gaveUp("more than half the package is missing");
    }
    // Each round, a retry's included, plans its own bytes; the count goes on.
    const ChunkAssembly::Receipts receipts{
        .round = [this](std::int64_t bytes) { tally_.expect(bytes); },
        .received = [this](std::int64_t bytes) { tally_.received(bytes); },
    };
    if (!assembly.fetchMissing(offer_.url, http_, limit_, receipts)) {
      return gaveUp("chunks arrived wrong twice");
    }
    std::string assembled = assembly.assemble(found);
    if (assembled != offer_.sha256) {
      // The kept file's bytes are not the package after all: only a fresh download helps.
      report_.faults.emplace_back("the assembled package does not have the package's SHA-256");
      return Attempt::startAfresh();
    }
    report_.sha256 = std::move(assembled);
    report_.byChunks = true;
    return Attempt::done();
  }

  // A server that stalls, drips or refuses ranges here would do the same to a continuation
  // by range: the whole package by one plain request is the way that still works.
  Attempt serverFault(const std::exception& fault) {
    platform::stopIfRequested(stop_);
    report_.faults.emplace_back(fault.what());
    return Attempt::startAfresh();
  }

  Attempt gaveUp(const char* fault) {
    report_.faults.emplace_back(fault);
    return Attempt::continueFrom(assembly_->keepVerifiedPrefix());
  }

  const PackageOffer& offer_;
  KeptFile& kept_;
  Tally& tally_;
  const platform::HttpSetup& http_;
  const platform::SharedTimeLimit& limit_;
  FetchReport& report_;
  const std::stop_token& stop_;
  std::optional<ChunkAssembly> assembly_;
};

// The rest of the package from `from` on, by one range; the file must then be the package.
// Starts afresh, with the reason in the report, when the server does not give that range or
// the result is not the package.
Attempt continueDownload(KeptFile& kept, const PackageOffer& offer, std::int64_t from, Tally& tally,
                         const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                         FetchReport& report, const std::stop_token& stop) {
  platform::PositionalFile& file = kept.file();
  file.resize(from);
  // What is left is a proven prefix, or one the plain download wrote in order; the rest is
  // written in order after it.
  kept.markInOrder();
  if (from < offer.bytes) {
    std::int64_t written = from;
    BlockWriter writer([&](std::string_view block) {
      file.writeAt(written, block);
      written += static_cast<std::int64_t>(block.size());
    });
    const std::int64_t rest = offer.bytes - from;
    tally.expect(rest);
    platform::RangeRequest request{
        .url = offer.url,
        .total = offer.bytes,
        .ranges = {{from, rest}},
        .connections = 1,
        .idleTimeout = http.downloadIdleTimeout,
        .totalTimeout = limit.left(),
        .stop = stop,
    };
    platform::RangeReceiver receiver{
        .body =
            [&](std::size_t, std::int64_t, std::string_view bytes) {
              tally.received(static_cast<std::int64_t>(bytes.size()));
              writer.write(bytes);
            },
        .done = nullptr,
    };
    try {
      platform::httpGetRanges(http, request, receiver);
    } catch (const platform::RangeRefused& refused) {
      report.faults.emplace_back(refused.what());
      return Attempt::startAfresh();
    } catch (...) {
      writer.finishAfterFailure();
      throw;
    }
    writer.finish();
  }
  std::string whole = fileHash(kept.path());
  if (whole != offer.sha256) {
    report.faults.emplace_back("the continued download does not have the package's SHA-256");
    return Attempt::startAfresh();
  }
  report.resumedFrom = from;
  report.sha256 = std::move(whole);
  return Attempt::done();
}

// The whole package from its start, into the emptied kept file; returns the SHA-256 of what
// the download wrote, cut to nothing first and written from its start by the download alone.
std::string downloadAfresh(KeptFile& kept, const PackageOffer& offer, Tally& tally,
                           const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                           const std::stop_token& stop) {
  // Asked before the kept file is emptied: a transfer out of time keeps what it has.
  platform::HttpSetup rest = http;
  rest.downloadTimeout = limit.left();
  kept.startAfresh();
  // After a fallback the whole package comes on top of what the other ways fetched.
  tally.expect(offer.bytes);
  std::int64_t counted = 0;
  Download download(
      offer.bytes,
      [&](double fraction) {
        // The download's fraction is of the package's size, exactly as far as a double
        // holds a package's bytes (2^53).
        const std::int64_t now = std::llround(fraction * static_cast<double>(offer.bytes));
        tally.received(now - counted);
        counted = now;
      },
      rest);
  download.fetchInto(offer.url, kept.file(), stop);
  return download.writtenSha256();
}

// Records the reasons `report` gained since `told` of them were recorded.
void tellFallbacks(const EventLog& events, const FetchReport& report, std::size_t& told) {
  for (; told < report.faults.size(); ++told) {
    events("fetch.fallback", {{"reason", report.faults[told]}});
  }
}

void tellWay(const EventLog& events, const FetchReport& report) {
  events("fetch.done", {{"way", report.byChunks          ? "chunks"
                                : report.resumedFrom > 0 ? "continued"
                                                         : "whole"},
                        {"reused", report.reused},
                        {"seeded", report.seeded},
                        {"fetched", report.fetched},
                        {"resumed_from", report.resumedFrom}});
}

// The whole fetch, into `kept`.
FetchReport fetchInto(KeptFile& kept, const PackageOffer& offer, const PackagePlaces& places,
                      const FetchProgress& progress, const platform::HttpSetup& http,
                      const std::stop_token& stop, const EventLog& events) {
  FetchReport report;
  Tally tally(progress, report);
  std::size_t told = 0;
  // However many requests the package takes, its transfer has the download's one limit.
  const platform::SharedTimeLimit limit(http.downloadTimeout);
  const std::int64_t keptBytes = kept.file().size();
  // What an earlier call kept, unproven until the whole file's SHA-256 says so, and no
  // prefix at all where chunks may have been placed out of order: then only their hashes
  // can prove any of it.
  std::int64_t unproven = kept.placedOutOfOrder() ? 0 : keptBytes;
  if (keptBytes == offer.bytes) {
    // The whole package, kept by an install cut off after it arrived: checked, and then
    // nothing is fetched.
    std::string whole = fileHash(kept.path());
    if (whole == offer.sha256) {
      report.sha256 = std::move(whole);
      tally.finished();
      events("fetch.done", {{"way", "kept"}, {"reused", offer.bytes}});
      return report;
    }
    unproven = 0;
  }
  Attempt attempt = Attempt::continueFrom(unproven <= offer.bytes ? unproven : 0);

  // With nothing to seed from and nothing kept (a first install) the index could only cost
  // its bytes and a request: the plain download brings the package as fast.
  const bool somethingToProve = !places.seeds.empty() || keptBytes > 0;
  if (offer.delta && somethingToProve) {
    if (usableDelta(*offer.delta)) {
      attempt = ChunkedAttempt(offer, kept, tally, http, limit, report, stop)
                    .run(places.seeds, attempt.from);
    } else {
      report.faults.emplace_back("the release's delta member cannot be used");
    }
    tellFallbacks(events, report, told);
  }
  if (attempt.next == Attempt::Next::continueFrom) {
    events("fetch.continue", {{"from", attempt.from}});
    attempt = continueDownload(kept, offer, attempt.from, tally, http, limit, report, stop);
    tellFallbacks(events, report, told);
  }
  if (attempt.next == Attempt::Next::startAfresh) {
    report.sha256 = downloadAfresh(kept, offer, tally, http, limit, stop);
  }
  tellWay(events, report);
  return report;
}

}  // namespace

FetchReport fetchPackage(const PackageOffer& offer, const fs::path& destination,
                         const PackagePlaces& places, const FetchProgress& progress,
                         const platform::HttpSetup& http, const std::stop_token& stop,
                         const EventLog& events) {
  KeptFile kept(places.kept, offer.sha256);
  FetchReport report = fetchInto(kept, offer, places, progress, http, stop, events);
  kept.moveTo(destination);
  return report;
}

FetchReport fetchKeptPackage(const PackageOffer& offer, const PackagePlaces& places,
                             const FetchProgress& progress, const platform::HttpSetup& http,
                             const std::stop_token& stop, const EventLog& events) {
  KeptFile kept(places.kept, offer.sha256);
  return fetchInto(kept, offer, places, progress, http, stop, events);
}

}  // namespace brisvale
