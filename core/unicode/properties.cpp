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
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const int n = decode_utf8(text.substr(i), c);
    const size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (n == 0 || !is_white_space(c)) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  return !in_ranges(tables::kUnprintable, c);
}

}  // namespace core::unicode
