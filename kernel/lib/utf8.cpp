/*
 * Validates UTF-8 by decoding each sequence to its code point, and finds where to shorten text
 * without splitting a character.
 */
#include "kernel/lib/utf8.h"

#include <cstdint>

namespace kernel::lib {

bool valid_utf8(const char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (extra >= n - i) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point for each count of continuation bytes: C0 80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

size_t utf8_cut(const char* s, size_t n, size_t limit) {
  if (n <= limit) return n;
  // s[limit] is readable because n > limit. For the bytes 61 C3 A9 and limit 2, A9 is a
  // continuation byte and C3 is not, so the result is 1.
  size_t cut = limit;
  // Back over continuation bytes to the start of the character the cut splits.
  for (size_t back = 0; back < 4 && cut > 0; ++back, --cut) {
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) return cut == 0 ? limit : cut;
  }
  return limit;
}

}  // namespace kernel::lib
