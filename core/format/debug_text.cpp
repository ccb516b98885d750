/*
 * Builds quoted debug texts by appending to the caller's string. The string form decodes one
 * character at a time and shares its escape rules with the character form; the quote passed in
 * decides which quote mark gets a backslash.
 */
#include "core/format/debug_text.h"

#include <fmt/format.h>

#include "core/unicode/properties.h"
#include "core/unicode/utf8.h"

namespace core::format {

using unicode::append_utf8;
using unicode::decode_utf8;

namespace {

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (core::unicode::is_printable(c)) {
    append_utf8(out, c);
  } else {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    // Printable ASCII other than the double quote and backslash is copied without decoding; DEL
    // (0x7F) is left to the escaping below.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      text.remove_prefix(1);
      continue;
    }
    char32_t c;
    int n = decode_utf8(text, c);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next: a stray FF between a and b
      // gives a\x{ff}b.
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", b);
      text.remove_prefix(1);
      continue;
    }
    append_escaped(out, c, '"');
    text.remove_prefix(static_cast<size_t>(n));
  }
  out.push_back('"');
}

std::string debug_string(std::string_view text) {
  std::string out;
  append_debug_string(out, text);
  return out;
}

void append_debug_char(std::string& out, char32_t c) {
  out.push_back('\'');
  append_escaped(out, c, '\'');
  out.push_back('\'');
}

}  // namespace core::format
