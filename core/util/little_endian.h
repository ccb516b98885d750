#pragma once

// Little-endian integers at arbitrary (unaligned) byte positions, the form
// every on-disk and on-wire structure of the project uses.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace core::util {

static_assert(std::endian::native == std::endian::little, "the byte layouts assume a little-endian host");

template <std::integral T>
[[nodiscard]] inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <std::integral T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace core::util
