// Content-defined chunking: where a byte stream is cut into chunks, decided by the bytes
// themselves, so that an insertion or a removal moves only the cuts next to it. The
// publisher cuts every package member's data this way and the launcher cuts the installed
// build's files the same way; equal content then gives equal chunks, whatever the file's
// name or place in the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace brisvale {

// Sizes of chunks in bytes. A chunk is never longer than `max`, and never shorter than `min`
// unless the stream ends; cuts come on average every `avg` bytes.
struct ChunkerParameters {
  std::uint32_t min = 0;
  std::uint32_t avg = 0;
  std::uint32_t max = 0;

  bool operator==(const ChunkerParameters&) const = default;
};

// The parameters for a package of `packageBytes`: 16/64/256 KiB, the three doubled together
// as often as needed to keep the package below 300,000 average chunks (a package above about
// 20 GB gets 32/128/512 KiB), so that the index stays small.
ChunkerParameters chunkerFor(std::int64_t packageBytes);

// Whether the launcher can cut with `parameters`: an average that is a power of two from
// 4 KiB to 1 MiB, 1 KiB <= min <= avg <= max <= 8 MiB.
bool usableChunker(const ChunkerParameters& parameters);

// The length of the chunk that begins at data[0]. `data` holds the rest of the stream, or at
// least `parameters.max` bytes of it: only then is the cut the one the whole stream gives.
// A gear hash rolls over the bytes from `min` on, with a harder cut condition before `avg`
// and an easier one after it, so that lengths cluster around `avg`. Returns data.size()
// when that is at most `min`. `parameters` must be usable.
std::size_t chunkLength(std::span<const unsigned char> data, const ChunkerParameters& parameters);

// Fills the buffer it is given with the next bytes of a stream and returns how many, 0 only
// at its end.
using StreamReader = std::function<std::size_t(std::span<char>)>;

// Cuts the whole stream that `read` yields into chunks and hands each to `chunk` in order,
// the view valid only during the call. What `read` or `chunk` throws passes up.
void cutStream(const StreamReader& read, const ChunkerParameters& parameters,
               const std::function<void(std::string_view)>& chunk);

}  // namespace brisvale
