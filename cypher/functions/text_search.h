#pragma once

// Substring search, for every place the engine looks for one text inside
// another (CONTAINS, split, replace). It takes time linear in the text
// whatever the two texts hold: a repetitive search text such as 10^5 'a'
// and a 'b' over 10^7 'a' made the library's plain search compare almost
// the whole search text at every place. The C library's memmem does the
// work (a two-way search for long search texts, at most a few hundred bytes
// compared per place for short ones), over windows of the text, and the
// deadline of the query bound to the calling thread is read between
// windows and every few thousand occurrences: one search of a long text
// stops with the timeout error like any other long loop.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cypher/frame/deadline_meter.h"
#include "cypher/query_error.h"

namespace cypher::functions {

class TextSearch {
 public:
  // Text bytes searched between two looks at the deadline (or
  // frame::DeadlineMeter::kSteps occurrences handed out).
  static constexpr uint64_t kWindowBytes = frame::DeadlineMeter::kBytes;

  // Borrows both texts for the life of the search.
  TextSearch(std::string_view text, std::string_view search) : text_(text), search_(search) {}

  // The offset of the first occurrence of the search text that starts at
  // or after `from`, or npos when there is none; the timeout error once the
  // query's deadline has passed. An empty search text occurs at `from`.
  [[nodiscard]] QueryExpected<size_t> find(size_t from);

  // Calls `f(offset, length)` for each non-overlapping occurrence, from the
  // left, each search resuming behind the last occurrence; an empty search
  // text occurs at every character boundary, both ends included (a byte
  // that is not part of well-formed UTF-8 is a character of its own). Stops
  // at the first error of `f` or the timeout error.
  template <typename F>
  [[nodiscard]] QueryExpected<void> for_each(F&& f) {
    if (search_.empty()) {
      for (size_t at = 0;; at = next_boundary(at)) {
        if (auto done = f(at, size_t{0}); !done) return done;
        if (auto in_time = meter_.step(); !in_time) return in_time;
        if (at == text_.size()) return {};
      }
    }
    for (size_t from = 0;;) {
      auto at = find(from);
      if (!at) return std::unexpected(std::move(at).error());
      if (*at == std::string_view::npos) return {};
      if (auto done = f(*at, search_.size()); !done) return done;
      if (auto in_time = meter_.step(); !in_time) return in_time;
      from = *at + search_.size();
    }
  }

 private:
  // The offset of the next character after the one at `at` (not the end).
  [[nodiscard]] size_t next_boundary(size_t at) const;
  std::string_view text_;
  std::string_view search_;
  frame::DeadlineMeter meter_;
};

// Whether `search` occurs in `text` (an empty search text always does), or
// the timeout error.
[[nodiscard]] QueryExpected<bool> text_contains(std::string_view text, std::string_view search);

// The number of occurrences for_each would hand out, or the timeout error.
[[nodiscard]] QueryExpected<uint64_t> count_occurrences(std::string_view text, std::string_view search);

}  // namespace cypher::functions
