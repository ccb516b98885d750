#include "core/format/utf8.h"

#include "core/format/escape.h"
#include "core/util/assert.h"

namespace core::format {

void append_utf8(std::string& out, char32_t c) {
  ASSERT(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t append_utf8_or_replacement(std::string& out, std::string_view text) {
  ASSERT(!text.empty());
  char32_t c;
  const int n = decode_utf8(text, c);
  if (n == 0) {
    append_utf8(out, U'\uFFFD');
    return 1;
  }
  out.append(text.substr(0, static_cast<size_t>(n)));
  return static_cast<size_t>(n);
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) text.remove_prefix(append_utf8_or_replacement(out, text));
  return out;
}

}  // namespace core::format
