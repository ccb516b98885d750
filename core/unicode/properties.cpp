#include "core/unicode/properties.h"

#include <algorithm>
#include <iterator>

#include "core/unicode/tables.h"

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

bool is_printable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  return !in_ranges(tables::kUnprintable, c);
}

}  // namespace core::unicode
