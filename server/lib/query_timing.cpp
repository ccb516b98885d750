/*
 * Arms and clears the executor's per-thread query deadline around a run, and afterwards builds the
 * log message for a run that took too long. The message builder redacts first and cuts second, so
 * the word that triggers redaction counts even past the cut.
 */
#include "server/lib/query_timing.h"

#include <fmt/format.h>

#include "cypher/executor/query_scope.h"

namespace server::lib {

DeadlineScope::DeadlineScope(std::optional<std::chrono::nanoseconds> timeout) {
  if (timeout)
    cypher::executor::set_query_deadline(*timeout);
  else
    cypher::executor::clear_query_deadline();
}

// Clears rather than restores: a scope nested on the same thread would end the outer one's
// deadline too.
DeadlineScope::~DeadlineScope() { cypher::executor::clear_query_deadline(); }

std::chrono::milliseconds bounded_time_limit(uint64_t ms) {
  const auto longest = static_cast<uint64_t>(kLongestTimeLimit.count());
  // Compared while unsigned: a value above INT64_MAX cast first would turn negative and pass as
  // short.
  return std::chrono::milliseconds(static_cast<int64_t>(ms < longest ? ms : longest));
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Index of the first byte dropped, in range since the text is longer. "aé" (3 bytes) at 2 backs
  // up to 1, giving "a".
  size_t cut = max_bytes;
  // Back over continuation bytes to the lead byte of the cut sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view loggable_query_text(std::string_view text) {
  static constexpr std::string_view kWord = "password";
  for (size_t p = 0; p + kWord.size() <= text.size(); ++p) {
    size_t i = 0;
    while (i < kWord.size()) {
      char c = text[p + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[i]) break;
      ++i;
    }
    if (i == kWord.size()) return "<redacted>";
  }
  return text;
}

std::optional<std::string> slow_query_message(std::chrono::nanoseconds elapsed,
                                              std::optional<std::chrono::milliseconds> threshold,
                                              std::string_view text, CutMark mark) {
  // Compared in nanoseconds: with a 100 ms threshold, 100.4 ms is logged, as "100ms".
  if (!threshold || elapsed <= *threshold) return std::nullopt;
  const std::string_view shown = loggable_query_text(text);
  const std::string_view cut = cut_at_char_boundary(shown, kSlowQueryTextBytes);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return fmt::format("slow query ({}ms): {}{}", ms, cut,
                     cut.size() < shown.size() && mark == CutMark::Ellipsis ? "..." : "");
}

}  // namespace server::lib
