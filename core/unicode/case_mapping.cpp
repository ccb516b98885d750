/*
 * Maps UTF-8 text to lower or upper case in a single left-to-right pass. The public functions pick
 * a direction at compile time and share one loop, which handles ASCII directly and sends other
 * characters through decoding and table lookup. The loop carries one piece of context, whether a
 * cased letter came before, and looks ahead only to choose the form of a lower-cased capital
 * sigma.
 */
#include "core/unicode/case_mapping.h"

#include <algorithm>
#include <iterator>

#include "core/unicode/properties.h"
#include "core/unicode/tables.h"
#include "core/unicode/utf8.h"

namespace core::unicode {

namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kSmallSigma = 0x03C3;

template <size_t N>
void append_mapped(std::string& out, const tables::CaseMapping (&table)[N], char32_t c) {
  // The binary search needs the table sorted by ascending code_point; a misplaced entry could be
  // missed and its character left unmapped.
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const tables::CaseMapping& m, char32_t v) { return m.code_point < v; });
  if (it == std::end(table) || it->code_point != c) {
    append_utf8(out, c);
    return;
  }
  // One character may map to several, so an entry names a slice of the shared pool: offset 10 and
  // length 2 append pool items 10 and 11.
  for (size_t i = 0; i < it->length; ++i) append_utf8(out, tables::kMappingPool[it->offset + i]);
}

// Whether a cased letter follows `rest` after zero or more case-ignorable
// characters.
bool cased_follows(std::string_view rest) {
  while (!rest.empty()) {
    char32_t c;
    int n = decode_utf8(rest, c);
    // Malformed bytes end the search like any other character that is neither cased nor ignorable.
    if (n == 0) return false;
    // Tested before the ignorable check, so a character that is both counts as cased; map_case
    // keeps the same order.
    if (is_cased(c)) return true;
    if (!is_case_ignorable(c)) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return false;
}

enum class Direction { Lower, Upper };

// Maps `text` into `out`; false when `go_on` (given the bytes read since
// its last call, every kProgressBytes or so) answers false.
template <Direction D>
bool map_case(std::string_view text, std::string& out, util::FunctionRef<bool(size_t)> go_on) {
  out.reserve(text.size());
  // Whether a cased letter precedes, followed only by case-ignorable ones.
  bool after_cased = false;
  size_t left_at_call = text.size();
  while (!text.empty()) {
    // Checked only at the top of the loop, so the last stretch goes unreported: 150000 ASCII bytes
    // give calls at 65536 and 131072, and none for the remaining 18928.
    if (left_at_call - text.size() >= kProgressBytes) {
      if (!go_on(left_at_call - text.size())) return false;
      left_at_call = text.size();
    }
    const auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      const char c = static_cast<char>(b);
      if constexpr (D == Direction::Lower)
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      else
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      // Kept up to date for ASCII too, since a sigma may follow an ASCII letter.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        after_cased = true;
      else if (!is_case_ignorable(b))
        after_cased = false;
      text.remove_prefix(1);
      continue;
    }
    char32_t c;
    int n = decode_utf8(text, c);
    if (n == 0) {
      // Only one byte is copied, then decoding is tried again at the next, so a bad byte cannot
      // swallow valid text after it.
      out.push_back(text[0]);
      after_cased = false;
      text.remove_prefix(1);
      continue;
    }
    text.remove_prefix(static_cast<size_t>(n));
    if constexpr (D == Direction::Lower) {
      if (c == kCapitalSigma) {
        // `text` already starts past the sigma here, so the look-ahead doesn't see the sigma
        // itself. In "ΣΑΣ" the first becomes σ and the last ς.
        append_utf8(out, after_cased && !cased_follows(text) ? kFinalSigma : kSmallSigma);
        after_cased = true;
        continue;
      }
      append_mapped(out, tables::kLower, c);
    } else {
      append_mapped(out, tables::kUpper, c);
    }
    if (is_cased(c))
      after_cased = true;
    else if (!is_case_ignorable(c))
      after_cased = false;
  }
  return true;
}

template <Direction D>
std::optional<std::string> map_case(std::string_view text, util::FunctionRef<bool(size_t)> go_on) {
  std::string out;
  // A stopped mapping drops its partial output.
  if (!map_case<D>(text, out, go_on)) return std::nullopt;
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  // The callback never stops the mapping, so the optional always holds a value.
  return *map_case<Direction::Lower>(text, [](size_t) { return true; });
}
std::string to_upper(std::string_view text) {
  return *map_case<Direction::Upper>(text, [](size_t) { return true; });
}
std::optional<std::string> to_lower(std::string_view text, util::FunctionRef<bool(size_t)> go_on) {
  return map_case<Direction::Lower>(text, go_on);
}
std::optional<std::string> to_upper(std::string_view text, util::FunctionRef<bool(size_t)> go_on) {
  return map_case<Direction::Upper>(text, go_on);
}

}  // namespace core::unicode
