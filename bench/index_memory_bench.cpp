// index-memory: the launcher's peak resident memory while it reads and plans the largest
// chunk index it allows (kLargestChunkIndex bytes holding kMostChunks chunks in 200,000
// members, with a recipe for half of them), set against the goal of 64 MiB. The index is
// read from its file as the fetch does, and the plan, the kept chunks' check, the seed scan
// and the remaking of deflated members run over it. Each figure comes from a fresh process,
// so that it is the work's own; the first run also measures the same process with a tiny
// index, the memory of the program itself. The seeds hold none of the index's chunks, and
// the deflated members their recipes let it remake differ at their first chunk.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "chunks/chunk_index.hpp"
#include "fetch/chunk_assembly.hpp"
#include "fetch/deflate_seed.hpp"
#include "fetch/seed_scan.hpp"
#include "hash/sha256.hpp"
#include "platform/positional_file.hpp"

namespace fs = std::filesystem;
using namespace brisvale;

namespace {

constexpr double kGoalMiB = 64;
constexpr std::uint32_t kMembers = 200'000;
// Seeds of 1 MiB, more than there are cores, so that every thread of the scan has its own;
// the first deflated members' recipes name their contents, so that they are remade too.
constexpr int kSeeds = 64;
constexpr std::int64_t kSeedBytes = 1 << 20;

fs::path seedPath(const fs::path& folder, int s) {
  return folder / ("seed-" + std::to_string(s));
}

std::string seedBytes(int s) {
  std::string bytes(static_cast<std::size_t>(kSeedBytes), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 2654435761u + static_cast<std::size_t>(s)) >> 13);
  }
  return bytes;
}

// An index of `chunks` chunks of 4 KiB in kMembers members, inline bytes making it
// `bytes` long.
void makeIndex(const fs::path& path, std::uint32_t chunks, std::int64_t bytes) {
  ChunkIndex index;
  index.chunker = {1 << 10, 4 << 10, 16 << 10};
  index.packageHash = sha256Of("package");
  const std::uint32_t members = std::min(kMembers, chunks);
  index.members.resize(members);
  std::int64_t packageBytes = 0;
  for (std::uint32_t c = 0; c < chunks; ++c) {
    IndexMember& member = index.members[c % members];
    Sha256 hash = sha256Of(std::to_string(c));
    member.chunks.push_back({4 << 10, hash});
    member.length += 4 << 10;
  }
  for (std::uint32_t m = 0; m < members; ++m) {
    IndexMember& member = index.members[m];
    member.method = m % 2 == 0 ? 8 : 0;
    if (member.method == 8) {
      const auto seed = static_cast<int>(m / 2);
      member.recipe = seed < kSeeds
                          ? DeflateRecipe{9, 8, 0, 15, kSeedBytes, sha256Of(seedBytes(seed))}
                          : DeflateRecipe{9, 8, 0, 15, member.length * 3, sha256Of("content")};
    }
    packageBytes += member.length;
  }
  const auto fixed = static_cast<std::int64_t>(encodeChunkIndex(index).size());
  const std::int64_t each = std::max<std::int64_t>(0, (bytes - fixed) / members);
  for (IndexMember& member : index.members) {
    member.before.assign(static_cast<std::size_t>(each), 'h');
    packageBytes += each;
  }
  index.packageBytes = packageBytes;
  const std::string encoded = encodeChunkIndex(index);
  platform::PositionalFile file = platform::PositionalFile::forWriting(path.string() + ".new");
  file.resize(0);
  file.writeAt(0, encoded);
  fs::rename(path.string() + ".new", path);
}

// The launcher's work on the index at `path`, with a few seeds that hold none of its
// chunks; prints this process's peak resident memory in KiB.
int measure(const fs::path& path, const fs::path& seeds) {
  auto file =
      std::make_shared<platform::PositionalFile>(platform::PositionalFile::forReading(path));
  IndexFile index(
      [file](std::int64_t offset, std::span<char> buffer) { return file->readAt(offset, buffer); },
      file->size());
  const fs::path keptPath = seeds / "kept";
  fs::remove(keptPath);
  platform::PositionalFile kept = platform::PositionalFile::forWriting(keptPath);
  ChunkAssembly assembly(std::move(index), kept, {});
  assembly.reuseKept();
  std::vector<SeedFile> seedFiles;
  for (int s = 0; s < kSeeds; ++s) {
    seedFiles.push_back({seedPath(seeds, s), kSeedBytes});
  }
  const SeedFinds found = scanSeeds(assembly.plan(), assembly.index(), seedFiles, {});
  remadeDeflated(assembly.plan(), assembly.index(), seedFiles, kept, {});
  const auto ranges = assembly.plan().ranges();
  fs::remove(keptPath);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %zu %zu %lld\n", usage.ru_maxrss, assembly.plan().size(), ranges.size(),
              static_cast<long long>(found.bytes));
  return 0;
}

struct Peak {
  double mib = 0;
  std::size_t chunks = 0;
};

Peak measured(const char* self, const fs::path& index, const fs::path& seeds) {
  const std::string command =
      std::string(self) + " measure '" + index.string() + "' '" + seeds.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  long kib = 0;
  std::size_t chunks = 0;
  std::size_t ranges = 0;
  long long found = 0;
  if (!out || std::fscanf(out.get(), "%ld %zu %zu %lld", &kib, &chunks, &ranges, &found) != 4) {
    throw std::runtime_error("the measuring process failed");
  }
  return {static_cast<double>(kib) / 1024, chunks};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "measure") {
      return measure(argv[2], argv[3]);
    }
    const fs::path data = fs::path(BRISVALE_BENCH_DATA) / "index-memory";
    fs::create_directories(data);
    for (int s = 0; s < kSeeds; ++s) {
      if (!fs::exists(seedPath(data, s))) {
        platform::PositionalFile::forWriting(seedPath(data, s)).writeAt(0, seedBytes(s));
      }
    }
    const fs::path largest = data / "largest-2.cidx";
    const fs::path tiny = data / "tiny-2.cidx";
    if (!fs::exists(largest)) {
      std::printf("making the largest allowed index (once)...\n");
      std::fflush(stdout);
      makeIndex(largest, kMostChunks, kLargestChunkIndex);
    }
    if (!fs::exists(tiny)) {
      makeIndex(tiny, 1, 0);
    }
    const Peak base = measured(argv[0], tiny, data);
    const Peak peak = measured(argv[0], largest, data);
    std::printf("index of %.0f MiB, %zu chunks in %u members\n",
                static_cast<double>(fs::file_size(largest)) / (1 << 20), peak.chunks, kMembers);
    std::printf(
        "peak resident memory %.1f MiB (the program alone, a one-chunk index: %.1f MiB); "
        "goal %.0f MiB\n",
        peak.mib, base.mib, kGoalMiB);
    std::printf("index-memory: ratio %.3f\n", peak.mib / kGoalMiB);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_index-memory: %s\n", error.what());
    return 1;
  }
}
