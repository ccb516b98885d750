#include "core/storage/lz4_block.h"

#include <lz4.h>

#include <climits>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace core::storage {

static_assert(kLz4MaxInput == LZ4_MAX_INPUT_SIZE);

namespace {

// Walks the sequences of a block that liblz4 refused, without copying, to
// name the first thing wrong with it.
std::string describe_bad_block(std::span<const uint8_t> in, size_t capacity) {
  const std::string ended = "expected another byte, found none";
  auto too_small = [&](size_t needed) {
    return fmt::format("provided output is too small for the decompressed data, actual {}, expected {}",
                       capacity, needed);
  };
  size_t pos = 0;
  size_t out = 0;
  // A length field: 15 in the token means more bytes follow, each added,
  // until one below 255.
  auto extend = [&](size_t& length) {
    if (length != 15) return true;
    for (;;) {
      if (pos >= in.size()) return false;
      const uint8_t b = in[pos++];
      length += b;
      if (b != 255) return true;
    }
  };
  for (;;) {
    if (pos >= in.size()) return ended;
    const uint8_t token = in[pos++];
    size_t literals = token >> 4;
    if (!extend(literals)) return ended;
    if (literals > in.size() - pos) return "literal is out of bounds of the input";
    if (literals > capacity - out) return too_small(out + literals);
    pos += literals;
    out += literals;
    if (pos == in.size()) break;  // the last sequence has no match
    if (in.size() - pos < 2) return ended;
    const size_t offset = in[pos] | (size_t{in[pos + 1]} << 8);
    pos += 2;
    if (offset == 0 || offset > out) return "the offset to copy is not contained in the decompressed buffer";
    size_t match = token & 0x0F;
    if (!extend(match)) return ended;
    match += 4;
    if (match > capacity - out) return too_small(out + match);
    out += match;
  }
  // Well-formed sequences, but liblz4 also holds a block to the format's
  // rules for its last bytes (the last match starts 12 bytes before the end
  // of the output, the last 5 bytes are literals).
  return "the block breaks the end-of-block rules of the format";
}

}  // namespace

size_t lz4_compress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() > kLz4MaxInput || out.empty()) return 0;
  // A compression state kept per thread. A fast reset before each record
  // makes it start a new independent block without clearing all 16 KB of
  // its table, which would cost more than compressing a small record.
  thread_local const std::unique_ptr<LZ4_stream_t, int (*)(LZ4_stream_t*)> stream(LZ4_createStream(),
                                                                                  LZ4_freeStream);
  if (!stream) return 0;
  LZ4_resetStream_fast(stream.get());
  const int capacity = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
  const int n = LZ4_compress_fast_continue(stream.get(), reinterpret_cast<const char*>(in.data()),
                                           reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                           capacity, 1);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

StorageResult<size_t> lz4_decompress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.empty()) return std::unexpected(StorageError::Decompression{"expected another byte, found none"});
  // liblz4 counts in int; larger inputs or outputs never come from a page.
  if (in.size() > kLz4MaxInput || out.size() > INT_MAX)
    return std::unexpected(StorageError::Decompression{"block too large"});
  const int n =
      LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                          static_cast<int>(in.size()), static_cast<int>(out.size()));
  if (n < 0) return std::unexpected(StorageError::Decompression{describe_bad_block(in, out.size())});
  return static_cast<size_t>(n);
}

}  // namespace core::storage
