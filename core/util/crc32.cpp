#include "core/util/crc32.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace core::util {

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320;

// Eight tables let the portable loop take eight bytes per step ("slicing by
// eight"): table k maps a byte to its contribution k bytes further on.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int b = 0; b < 8; ++b) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = make_tables();

// `state` is the running register (the complement of the CRC so far).
uint32_t update_portable(uint32_t state, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= state;
    state = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
            kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) state = (state >> 8) ^ kTables[0][(state ^ *p++) & 0xFF];
  return state;
}

#if defined(__x86_64__)

// Folding with carry-less multiplication: four 128-bit lanes are carried
// forward 512 bits at a time, merged into one lane, and the last 128 bits are
// reduced to 32 by Barrett reduction. The constants are powers of x modulo
// the polynomial, bit-reflected: x^(512+32), x^(512-32) for the wide fold,
// x^(128+32), x^(128-32) for the narrow one, x^64 for the 64-to-32 step, then
// the polynomial itself and floor(x^64 / P) for the reduction. Needs n >= 64
// and n a multiple of 16.
#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET inline __m128i load(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// `a` carried forward by the distance `k` stands for, plus `b`.
CLMUL_TARGET inline __m128i fold(__m128i a, __m128i k, __m128i b) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

CLMUL_TARGET uint32_t update_clmul(uint32_t state, const uint8_t* p, size_t n) {
  const __m128i wide = _mm_set_epi64x(0x01C6E41596, 0x0154442BD4);
  const __m128i narrow = _mm_set_epi64x(0x00CCAA009E, 0x01751997D0);
  const __m128i x64 = _mm_set_epi64x(0, 0x0163CD6124);
  const __m128i barrett = _mm_set_epi64x(0x01F7011641, 0x01DB710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i l0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i l1 = load(p + 16);
  __m128i l2 = load(p + 32);
  __m128i l3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    l0 = fold(l0, wide, load(p));
    l1 = fold(l1, wide, load(p + 16));
    l2 = fold(l2, wide, load(p + 32));
    l3 = fold(l3, wide, load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = fold(l0, narrow, l1);
  x = fold(x, narrow, l2);
  x = fold(x, narrow, l3);
  while (n >= 16) {
    x = fold(x, narrow, load(p));
    p += 16;
    n -= 16;
  }

  // 128 -> 64 bits.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, narrow, 0x10));
  // 64 -> 32 bits (in the upper half of the low 64).
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), x64, 0x00));
  // Barrett reduction.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  x = _mm_xor_si128(x, t);
  return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

#undef CLMUL_TARGET

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

#endif

}  // namespace

uint32_t crc32_portable(std::span<const uint8_t> data, uint32_t crc) {
  return ~update_portable(~crc, data.data(), data.size());
}

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  uint32_t state = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
#if defined(__x86_64__)
  if (n >= 64 && have_clmul()) {
    const size_t bulk = n & ~size_t{15};
    state = update_clmul(state, p, bulk);
    p += bulk;
    n -= bulk;
  }
#endif
  return ~update_portable(state, p, n);
}

}  // namespace core::util
