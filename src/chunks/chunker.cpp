#include "chunks/chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace brisvale {
namespace {

// One 64-bit value per byte value. The table is part of the index format (version 1): the
// publisher and every launcher must cut at the same places, so it is made from a fixed seed
// by SplitMix64 and never changed.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x42726973'76616c65;  // "Brisvale"
  for (std::uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The top `bits` bits: with the hash shifted left once a byte, they are the ones that
// depend on the most recent bytes, up to 64 of them.
constexpr std::uint64_t topBits(int bits) {
  return bits <= 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

constexpr std::int64_t kMostAverageChunks = 300'000;

}  // namespace

ChunkerParameters chunkerFor(std::int64_t packageBytes) {
  ChunkerParameters parameters{16 << 10, 64 << 10, 256 << 10};
  while (packageBytes / parameters.avg > kMostAverageChunks && parameters.avg < (1u << 20)) {
    parameters.min *= 2;
    parameters.avg *= 2;
    parameters.max *= 2;
  }
  return parameters;
}

bool usableChunker(const ChunkerParameters& parameters) {
  return std::has_single_bit(parameters.avg) && parameters.avg >= (4u << 10) &&
         parameters.avg <= (1u << 20) && parameters.min >= (1u << 10) &&
         parameters.min <= parameters.avg && parameters.avg <= parameters.max &&
         parameters.max <= (8u << 20);
}

std::size_t chunkLength(std::span<const unsigned char> data, const ChunkerParameters& parameters) {
  if (data.size() <= parameters.min) {
    return data.size();
  }
  const int bits = std::countr_zero(parameters.avg);
  const std::uint64_t hard = topBits(bits + 2);
  const std::uint64_t easy = topBits(bits - 2);
  const std::size_t end = std::min<std::size_t>(data.size(), parameters.max);
  const std::size_t normal = std::min<std::size_t>(end, parameters.avg);
  std::uint64_t hash = 0;
  std::size_t i = parameters.min;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & hard) == 0) {
      return i + 1;
    }
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & easy) == 0) {
      return i + 1;
    }
  }
  return end;
}

void cutStream(const StreamReader& read, const ChunkerParameters& parameters,
               const std::function<void(std::string_view)>& chunk) {
  // Reads come in pieces of a few chunks, and a cut is decided only with `max` bytes in
  // hand (or the end of the stream), so it falls where it falls on the whole stream.
  const std::size_t readSize = std::max<std::size_t>(std::size_t{1} << 20, parameters.max);
  std::vector<char> buffer(parameters.max + readSize);
  std::size_t start = 0;
  std::size_t end = 0;
  bool ended = false;
  for (;;) {
    if (!ended && end - start < parameters.max) {
      if (buffer.size() - end < readSize) {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
        start = 0;
      }
      std::size_t got = read(std::span<char>(buffer.data() + end, readSize));
      end += got;
      ended = got == 0;
      continue;
    }
    if (start == end) {
      return;
    }
    std::span<const unsigned char> rest(
        reinterpret_cast<const unsigned char*>(buffer.data()) + start, end - start);
    std::size_t length = chunkLength(rest, parameters);
    chunk(std::string_view(buffer.data() + start, length));
    start += length;
  }
}

}  // namespace brisvale
