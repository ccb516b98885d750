/*
 * Hashes a string by mixing its bytes into two 64-bit lanes, started from constants and the seed,
 * then folding lanes and length into one value. Each length class uses loads that may overlap but
 * stay inside the string. The random process seed is drawn separately, and callers pass it in.
 */
#include "core/str_hash.h"

#include <cstring>
#include <random>

#include "core/util/checked.h"

namespace core {

namespace {

__extension__ typedef unsigned __int128 u128;

uint64_t fold(uint64_t x, uint64_t y) {
  const u128 p = static_cast<u128>(x) * y;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

uint64_t w64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host
}

uint32_t w32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint64_t seeded_str_hash(std::string_view s, uint64_t seed) {
  uint64_t a = 0x243f6a8885a308d3ULL ^ seed;
  uint64_t b = 0x13198a2e03707344ULL ^ util::rotate_left(seed, 32);
  const uint64_t c = 0xa4093822299f31d0ULL;
  const size_t n = s.size();
  const char* d = s.data();
  if (n == 0) {
  } else if (n <= 3) {
    a ^= static_cast<uint8_t>(d[0]);
    b ^= (uint64_t{static_cast<uint8_t>(d[n - 1])} << 8) | static_cast<uint8_t>(d[n / 2]);
  } else if (n <= 7) {
    a ^= w32(d);
    b ^= w32(d + n - 4);
  } else if (n <= 16) {
    a ^= w64(d);
    b ^= w64(d + n - 8);
  } else {
    // Leaves 1 to 16 bytes for the two tail loads: n = 33 gives k = 2, one pair, and the tail
    // rereads bytes 17 to 31.
    const size_t k = (n - 1) / 16;
    size_t o = 0;
    for (size_t pair = 0; pair < k / 2; ++pair, o += 32) {
      a = fold(a ^ w64(d + o), c ^ w64(d + o + 8));
      b = fold(b ^ w64(d + o + 16), c ^ w64(d + o + 24));
    }
    if (k % 2 == 1) {
      const uint64_t na = b;
      b = fold(a ^ w64(d + o), c ^ w64(d + o + 8));
      a = na;
    }
    a ^= w64(d + n - 16);
    b ^= w64(d + n - 8);
  }
  // The length separates inputs whose lanes agree: "a" and "aa" load the same values above.
  uint64_t h = fold(a, b) ^ n;
  h = h * 0x1427bb2d3769b199ULL + 0x44456f4434471b3bULL;
  return util::rotate_left(h, 26);
}

uint64_t process_hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

}  // namespace core
