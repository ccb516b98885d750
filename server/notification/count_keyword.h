#pragma once

// The keyword count behind the cartesian-product warning of RUN: how often
// a five-byte keyword ("MATCH", "UNION") occurs in a query text, ASCII
// letters compared without regard to case. It is a plain substring count:
// word boundaries, string literals, comments and names play no part, and
// occurrences may overlap. Pure; no allocation.

#include <cstdint>
#include <string_view>

namespace server::notification {

// `c` with an ASCII capital letter lowered; any other byte as it is (bytes
// above 127 too, so they never equal an ASCII letter).
[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `keyword` must be exactly five bytes; any other length counts nothing.
[[nodiscard]] uint64_t count_keyword(std::string_view text, std::string_view keyword);

}  // namespace server::notification
