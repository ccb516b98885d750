#include "core/unicode/properties.h"

#include <algorithm>
#include <iterator>

#include "core/unicode/tables.h"
#include "core/unicode/utf8.h"

namespace core::unicode {

namespace {

template <size_t N>
bool in_ranges(const tables::CodeRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const tables::CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

}  // namespace

const char* version() { return tables::kVersion; }

bool is_white_space(char32_t c) { return in_ranges(tables::kWhiteSpace, c); }
bool is_cased(char32_t c) { return in_ranges(tables::kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(tables::kCaseIgnorable, c); }

std::string_view trim_white_space(std::string_view text) {
  // Only the two ends are read. A character starts at every byte that is not
  // a continuation byte (a malformed byte is a character of its own), so the
  // last one is found by stepping back over at most three of them.
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const int n = decode_utf8(text.substr(begin), c);
    if (n == 0 || !is_white_space(c)) break;
    begin += static_cast<size_t>(n);
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    const int n = decode_utf8(text.substr(start), c);
    if (n == 0 || start + static_cast<size_t>(n) != end || !is_white_space(c)) break;
    end = start;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  return !in_ranges(tables::kUnprintable, c);
}

}  // namespace core::unicode
