// The range assembly: what carries out a ChunkPlan on the kept file. It takes the chunks the
// kept file already holds at their places, fetches the chunks still missing as the plan's
// byte ranges over a few connections (each one written at its place and hashed as it
// arrives, a wrong one asked for once more), and finally writes the inline bytes and the
// seeded chunks in one pass in package order, hashing the whole file on a block writer's
// thread as it goes: nothing a seed holds is trusted unless that hash is the package's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunk_index.hpp"
#include "fetch/chunk_plan.hpp"
#include "fetch/seed_scan.hpp"
#include "platform/http.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {

class ChunkAssembly {
 public:
  // Puts the package `index` describes together in `kept`. A stop requested on `stop` ends
  // any step soon with platform::cancelled().
  ChunkAssembly(IndexFile index, platform::PositionalFile& kept, const std::stop_token& stop);

  ChunkPlan& plan() { return plan_; }
  const IndexFile& index() const { return index_; }

  // Marks as kept every chunk the kept file already holds at its place, hashed on every
  // core, and returns their bytes.
  std::int64_t reuseKept();

  // Fetches the plan's ranges of `url`; every chunk to fetch in them is written and hashed
  // as it arrives, and marked fetched when its hash is right. Other chunks and inline bytes
  // inside a range are neither written nor trusted. Chunks that arrived wrong are asked for
  // once more; a round that fails on the way (a broken connection, a stall, a body of
  // another length) is asked again, a few times after growing pauses, for what it had not
  // yet brought, and the last such fault is thrown. Returns whether every chunk is now held.
  // `receipts` is told the bytes of each round's ranges before it starts and the size of each
  // piece of a body as it arrives. Each round of ranges has its own limit by its size and
  // draws on `limit` too.
  struct Receipts {
    std::function<void(std::int64_t)> round;
    std::function<void(std::int64_t)> received;
  };
  bool fetchMissing(const std::string& url, const platform::HttpSetup& http,
                    const platform::SharedTimeLimit& limit, const Receipts& receipts);

  // Writes the inline bytes and the chunks found in `seeds` into the kept file in one pass
  // in package order, and returns the SHA-256 of the whole, in lowercase hexadecimal. Every
  // chunk must be held or seeded. A seed that cannot be read any more fails the pass.
  std::string assemble(const SeedFinds& seeds);

  // The plan's verified prefix, with the inline bytes that lie before it written at their
  // places, so that a plain download can continue the kept file from there.
  std::int64_t keepVerifiedPrefix();

 private:
  // Writes the inline run `span` of the index at `offset` in the kept file, handing each
  // piece to `written` too.
  void writeInline(const IndexSpan& span, std::int64_t offset,
                   const std::function<void(std::string_view)>& written);
  // Where the inline bytes before member `m`'s data begin in the package.
  std::int64_t inlineOffset(std::size_t m) const;

  // After the round number `failedRounds` failed: rethrows its fault when it was the last
  // one allowed, else waits `pause` (or a stop) and doubles it. Called in a handler only.
  void retryAfter(std::chrono::milliseconds& pause, int failedRounds,
                  const platform::SharedTimeLimit& limit) const;

  void fetchRanges(const std::vector<platform::ByteRange>& ranges, const std::string& url,
                   const platform::HttpSetup& http, std::chrono::milliseconds totalTimeout,
                   const std::function<void(std::int64_t)>& received);

  const std::stop_token& stop_;
  IndexFile index_;
  ChunkPlan plan_;
  platform::PositionalFile& kept_;
};

}  // namespace brisvale
