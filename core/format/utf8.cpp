/*
 * Copies UTF-8 text one sequence at a time, putting U+FFFD in place of bytes that do not decode.
 */
#include "core/format/utf8.h"

#include "core/unicode/utf8.h"
#include "core/util/assert.h"

namespace core::format {

using unicode::append_utf8;
using unicode::decode_utf8;

size_t append_utf8_or_replacement(std::string& out, std::string_view text) {
  ASSERT(!text.empty());
  char32_t c;
  const int n = decode_utf8(text, c);
  if (n == 0) {
    append_utf8(out, U'\uFFFD');
    // Only one byte is skipped, so the next is judged afresh: the cut sequence E2 82 yields two
    // replacements.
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
