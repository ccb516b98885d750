/*
 * Counts a five-byte keyword by comparing it at each start position in the text, with ASCII case
 * folded on both sides.
 */
#include "server/notification/count_keyword.h"

#include <cstddef>

namespace server::notification {

namespace {

constexpr size_t kKeywordBytes = 5;

}  // namespace

uint64_t count_keyword(std::string_view text, std::string_view keyword) {
  if (keyword.size() != kKeywordBytes || text.size() < kKeywordBytes) return 0;
  uint64_t count = 0;
  // Stepping one byte even after a match is what lets overlapping occurrences count.
  for (size_t p = 0; p + kKeywordBytes <= text.size(); ++p) {
    size_t i = 0;
    while (i < kKeywordBytes && ascii_lower(text[p + i]) == ascii_lower(keyword[i])) ++i;
    if (i == kKeywordBytes) ++count;
  }
  return count;
}

}  // namespace server::notification
