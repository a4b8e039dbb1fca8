#include "fetch/package_fetch.hpp"

#include <algorithm>
#include <cerrno>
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

// The index the release names, fetched into a file of its own beside the kept download
// and proven as usableIndex proves it, then read from that file as it is used: an index
// may be far larger than what the fetch should hold in memory. The file has no name once
// it is open, so nothing of it outlives the fetch. A fault on its way is thrown as
// UnusableIndex.
IndexFile fetchIndex(const PackageOffer& offer, const fs::path& folder,
                     const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                     const std::stop_token& stop) {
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
          },
  };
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
  ChunkedAttempt(const PackageOffer& offer, KeptFile& kept, const Download::Progress& progress,
                 const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                 FetchReport& report, const std::stop_token& stop)
      : offer_(offer),
        kept_(kept),
        progress_(progress),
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
    IndexFile index = fetchIndex(offer_, kept_.path().parent_path(), http_, limit_, stop_);
    // Before the first chunk is written at its place, which may leave holes before it.
    kept_.markOutOfOrder();
    ChunkAssembly& assembly = assembly_.emplace(std::move(index), kept_.file(), stop_);
    report_.reused = assembly.reuseKept();
    const SeedFinds found = scanSeeds(assembly.plan(), assembly.index(), seeds, stop_);
    report_.seeded =
        found.bytes + remadeDeflated(assembly.plan(), assembly.index(), seeds, kept_.file(), stop_);
    const std::int64_t toFetch = bytesOf(assembly.plan().ranges());
    if (toFetch > offer_.bytes / 2) {
      return gaveUp("more than half the package is missing");
    }
    const std::int64_t before = report_.fetched;
    auto received = [&](std::int64_t bytes) {
      report_.fetched += bytes;
      progress_(std::min(1.0, static_cast<double>(report_.fetched - before) /
                                  static_cast<double>(std::max<std::int64_t>(1, toFetch))));
    };
    if (!assembly.fetchMissing(offer_.url, http_, limit_, received)) {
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
  const Download::Progress& progress_;
  const platform::HttpSetup& http_;
  const platform::SharedTimeLimit& limit_;
  FetchReport& report_;
  const std::stop_token& stop_;
  std::optional<ChunkAssembly> assembly_;
};

// The rest of the package from `from` on, by one range; the file must then be the package.
// Starts afresh, with the reason in the report, when the server does not give that range or
// the result is not the package.
Attempt continueDownload(KeptFile& kept, const PackageOffer& offer, std::int64_t from,
                         const Download::Progress& progress, const platform::HttpSetup& http,
                         const platform::SharedTimeLimit& limit, FetchReport& report,
                         const std::stop_token& stop) {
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
    std::int64_t received = 0;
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

// The whole package from its start, into the emptied kept file.
void downloadAfresh(KeptFile& kept, const PackageOffer& offer, const Download::Progress& progress,
                    const platform::HttpSetup& http, const platform::SharedTimeLimit& limit,
                    FetchReport& report, const std::stop_token& stop) {
  // Asked before the kept file is emptied: a transfer out of time keeps what it has.
  platform::HttpSetup rest = http;
  rest.downloadTimeout = limit.left();
  kept.startAfresh();
  Download download(offer.bytes, progress, rest);
  download.fetchInto(offer.url, kept.file(), stop);
  report.fetched += kept.file().size();
  // Cut to nothing first and written from its start by the download alone.
  report.sha256 = download.writtenSha256();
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
                      const Download::Progress& progress, const platform::HttpSetup& http,
                      const std::stop_token& stop, const EventLog& events) {
  FetchReport report;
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
      progress(1.0);
      events("fetch.done", {{"way", "kept"}, {"reused", offer.bytes}});
      return report;
    }
    unproven = 0;
  }
  Attempt attempt = Attempt::continueFrom(unproven <= offer.bytes ? unproven : 0);

  if (offer.delta) {
    if (usableDelta(*offer.delta)) {
      attempt = ChunkedAttempt(offer, kept, progress, http, limit, report, stop)
                    .run(places.seeds, attempt.from);
    } else {
      report.faults.emplace_back("the release's delta member cannot be used");
    }
    tellFallbacks(events, report, told);
  }
  if (attempt.next == Attempt::Next::continueFrom) {
    events("fetch.continue", {{"from", attempt.from}});
    attempt = continueDownload(kept, offer, attempt.from, progress, http, limit, report, stop);
    tellFallbacks(events, report, told);
  }
  if (attempt.next == Attempt::Next::startAfresh) {
    downloadAfresh(kept, offer, progress, http, limit, report, stop);
  }
  tellWay(events, report);
  return report;
}

}  // namespace

FetchReport fetchPackage(const PackageOffer& offer, const fs::path& destination,
                         const PackagePlaces& places, const Download::Progress& progress,
                         const platform::HttpSetup& http, const std::stop_token& stop,
                         const EventLog& events) {
  KeptFile kept(places.kept, offer.sha256);
  FetchReport report = fetchInto(kept, offer, places, progress, http, stop, events);
  kept.moveTo(destination);
  return report;
}

FetchReport fetchKeptPackage(const PackageOffer& offer, const PackagePlaces& places,
                             const Download::Progress& progress, const platform::HttpSetup& http,
                             const std::stop_token& stop, const EventLog& events) {
  KeptFile kept(places.kept, offer.sha256);
  return fetchInto(kept, offer, places, progress, http, stop, events);
}

}  // namespace brisvale
