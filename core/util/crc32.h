#pragma once

// CRC-32 as IEEE 802.3 and zlib define it: reflected polynomial 0xEDB88320,
// initial value 0xFFFFFFFF, final complement. Database files, their log and
// the kernel's file system all protect their blocks with it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace core::util {

// The CRC of `data`, continuing from `crc`, the CRC of the bytes before it
// (0 for none): crc32(b, crc32(a)) == crc32(a followed by b). Uses the
// processor's carry-less multiplication when it has it; the result is the same
// either way. Thread-safe.
[[nodiscard]] uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

// The table-driven form alone, for tests that compare the two.
[[nodiscard]] uint32_t crc32_portable(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace core::util
