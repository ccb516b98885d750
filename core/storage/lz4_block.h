#pragma once

// One LZ4 block in the published block format (no frame, no checksum),
// through liblz4. Decoding takes untrusted input: it never writes past its
// output and names what is wrong with a bad block.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/storage_error.h"

namespace core::storage {

// The largest input one block takes.
inline constexpr size_t kLz4MaxInput = 0x7E000000;

// Compresses `in` into `out`; returns the compressed length, or 0 when it
// does not fit `out` (or `in` is beyond what one block can hold).
[[nodiscard]] size_t lz4_compress(std::span<const uint8_t> in, std::span<uint8_t> out);

// Decompresses `in` into the start of `out`; returns the bytes produced,
// which may be fewer than out.size(). A damaged block or one that needs more
// room than `out` fails with Decompression and the reason.
[[nodiscard]] StorageResult<size_t> lz4_decompress(std::span<const uint8_t> in, std::span<uint8_t> out);

// No block of `compressed` bytes decodes to more than this many bytes.
[[nodiscard]] constexpr size_t lz4_max_expansion(size_t compressed) { return compressed * 255 + 16; }

}  // namespace core::storage
