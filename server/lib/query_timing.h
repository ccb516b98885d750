#pragma once

// What every road that runs a query (Bolt RUN and PULL, the HTTP API)
// does around it alike: the query deadline armed on the thread that runs
// the query and cleared on every way out, and the slow-query log line with
// the query text cut to a bounded length at a character boundary.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server::lib {

// Bytes of query text a slow-query line shows.
inline constexpr size_t kSlowQueryTextBytes = 200;

// The longest time limit taken from a client or a setting, 2^40 ms (almost
// 35 years): a longer one is taken as this, so that it fits in nanoseconds
// and beside any clock reading.
inline constexpr std::chrono::milliseconds kLongestTimeLimit{int64_t{1} << 40};

// A time limit of `ms` milliseconds, at most kLongestTimeLimit. The caller
// has already refused or ignored the values below 1.
[[nodiscard]] std::chrono::milliseconds bounded_time_limit(uint64_t ms);

// Arms the calling thread's query deadline for the life of the scope (none:
// no deadline) and clears it when the scope ends, errors included. Create it
// on the thread that runs the query, right before it runs.
class DeadlineScope {
 public:
  explicit DeadlineScope(std::optional<std::chrono::nanoseconds> timeout);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
};

// The first `max_bytes` of `text`, shortened further so that no UTF-8
// sequence is cut; the whole text when it is no longer.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes);

// The text as log lines may show it: a statement that may set a password
// (it holds the word PASSWORD in any case) shows as "<redacted>", so that
// no credential reaches a log.
[[nodiscard]] std::string_view loggable_query_text(std::string_view text);

// How a slow-query line shows that the text was cut: Bolt's line ends such
// a text with "...", the HTTP API's with nothing.
enum class CutMark { Ellipsis, None };

// The message of the slow-query line, "slow query ({}ms): {}{}" (whole
// milliseconds, the loggable text cut at kSlowQueryTextBytes, the cut mark
// when it was cut), when `elapsed` is longer than `threshold`; none when it
// is not, or without a threshold.
[[nodiscard]] std::optional<std::string> slow_query_message(
    std::chrono::nanoseconds elapsed, std::optional<std::chrono::milliseconds> threshold,
    std::string_view text, CutMark mark = CutMark::Ellipsis);

}  // namespace server::lib
