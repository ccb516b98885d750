/*
 * Measures how much of a text is well-formed UTF-8 and quotes texts for output, both by stepping
 * through decode_utf8, whose result is the number of bytes to advance, or 0 for a malformed
 * sequence.
 */
#include "core/format/escape.h"

#include <fmt/format.h>

#include "core/unicode/utf8.h"

namespace core::format {

using unicode::decode_utf8;

size_t valid_utf8_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // An ASCII byte is a whole character by itself, so it skips the decoder.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    const int n = decode_utf8(text.substr(i), c);
    // Here i is still at the first byte of the bad sequence, so a character cut off at the end is
    // left out whole: 61 C3 gives 1.
    if (n == 0) return i;
    i += static_cast<size_t>(n);
  }
  return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    char32_t c;
    int n = decode_utf8(text, c);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(text.substr(0, static_cast<size_t>(n)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace core::format
