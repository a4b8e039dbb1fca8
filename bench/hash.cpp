// fileHash of a 1 GiB file in the page cache beside `openssl dgst -sha256` of the same file.
#include <fstream>
#include <iostream>
#include <random>

#include "beside_baseline.hpp"
#include "hash/file_hash.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kSize = std::uintmax_t{1} << 30;

// Made once and kept: pseudo-random bytes, so nothing in the path can shortcut them.
const fs::path& bigFile() {
  static const fs::path path = [] {
    fs::path file = brisvale::bench::dataFolder() / "hash-1GiB.bin";
    std::error_code error;
    if (fs::file_size(file, error) != kSize) {
      std::mt19937_64 random(1);
      std::vector<std::uint64_t> block(brisvale::kHashChunk / sizeof(std::uint64_t));
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (std::uintmax_t written = 0; written < kSize; written += brisvale::kHashChunk) {
        for (std::uint64_t& word : block) {
          word = random();
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(brisvale::kHashChunk));
      }
      if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
      }
    }
    return file;
  }();
  return path;
}

void fileHashOurs(benchmark::State& state) {
  for (auto _ : state) {
    std::string hash = brisvale::fileHash(bigFile());
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void opensslDgst(benchmark::State& state) {
  for (auto _ : state) {
    brisvale::bench::runQuietly({"/usr/bin/openssl", "dgst", "-sha256", bigFile().string()});
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

BENCHMARK(fileHashOurs)
    ->Name("fileHash")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(opensslDgst)
    ->Name("openssl_dgst")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Into the page cache before the first timed run.
  std::cout << "1 GiB file " << bigFile() << ", SHA-256 " << brisvale::fileHash(bigFile())
            << std::endl;
  auto medians = brisvale::bench::runInterleaved(argc, argv, 9);
  return brisvale::bench::printRatio("hash", medians, "fileHash", "openssl_dgst");
}
