#include "cypher/functions/text_search.h"

#include <string.h>

#include <algorithm>

#include "core/unicode/utf8.h"
#include "core/util/try.h"

namespace cypher::functions {

QueryExpected<size_t> TextSearch::find(size_t from) {
  const size_t n = text_.size();
  const size_t m = search_.size();
  if (m == 0) return from <= n ? from : std::string_view::npos;
  // Each window holds the places of one stretch of the text, and the
  // search text's length less one beyond, so that an occurrence across its
  // end is found in it. A window at least as long as the search text keeps
  // the bytes read at most twice the text.
  const size_t stretch = std::max<size_t>(kWindowBytes, m);
  while (from < n && n - from >= m) {
    const size_t end = n - from - m < stretch ? n : from + stretch + m - 1;
    const void* hit = ::memmem(text_.data() + from, end - from, search_.data(), m);
    TRY(meter_.step(end - from, 0));
    if (hit != nullptr) return static_cast<size_t>(static_cast<const char*>(hit) - text_.data());
    if (end == n) break;
    from += stretch;
  }
  return std::string_view::npos;
}

size_t TextSearch::next_boundary(size_t at) const {
  char32_t scalar;
  const int length = core::unicode::decode_utf8(text_.substr(at), scalar);
  return at + (length == 0 ? 1 : static_cast<size_t>(length));
}

QueryExpected<bool> text_contains(std::string_view text, std::string_view search) {
  TextSearch finder(text, search);
  return TRY(finder.find(0)) != std::string_view::npos;
}

QueryExpected<uint64_t> count_occurrences(std::string_view text, std::string_view search) {
  uint64_t n = 0;
  TextSearch finder(text, search);
  TRY(finder.for_each([&](size_t, size_t) -> QueryExpected<void> {
    ++n;
    return {};
  }));
  return n;
}

}  // namespace cypher::functions
