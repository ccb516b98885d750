/*
 * Finds what a user should be warned about by scanning the query text alone, and returns the
 * warnings as a list. collect works in three independent steps, each silenced by its category: it
 * compares the number of MATCH and UNION keywords, walks the colons to judge labels, and searches
 * for an unbounded pattern. The label step keeps one LastOccurrence per clause keyword and asks
 * each for the nearest keyword before the colon, so the colons must be visited from left to right.
 */
#include "server/notification/collect.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "server/notification/count_keyword.h"

namespace server::notification {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool label_char(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Lowers the text side alone, so a lower_word with a capital letter in it would never match. The
// length test comes first to keep text[at + i] in range.
bool word_at(std::string_view text, size_t at, std::string_view lower_word) {
  if (at + lower_word.size() > text.size()) return false;
  for (size_t i = 0; i < lower_word.size(); ++i)
    if (ascii_lower(text[at + i]) != lower_word[i]) return false;
  return true;
}

// The start of the last occurrence of a word that ends at or before a
// position, for positions that only grow: each start is looked at once.
class LastOccurrence {
 public:
  explicit LastOccurrence(std::string_view word) : word_(word) {}
  // next_ stays where the last call stopped, so a smaller `end` on a later call could return an
  // occurrence beyond it, and the text must be the same on each call. With "match" and an end of
  // 8, the last start tried is 3.
  std::optional<size_t> before(std::string_view text, size_t end) {
    for (; next_ + word_.size() <= end; ++next_)
      if (word_at(text, next_, word_)) last_ = next_;
    return last_;
  }

 private:
  std::string_view word_;
  size_t next_ = 0;
  std::optional<size_t> last_;
};

constexpr std::string_view kCartesianCode = "Neo.ClientNotification.Statement.CartesianProductWarning";
constexpr std::string_view kCartesianTitle =
    "This query builds a cartesian product between disconnected patterns.";
constexpr std::string_view kUnknownLabelCode = "Neo.ClientNotification.Statement.UnknownLabelWarning";
constexpr std::string_view kUnknownLabelTitle = "The provided label is not in the database.";
constexpr std::string_view kUnboundedCode =
    "Neo.ClientNotification.Statement.UnboundedVariableLengthPatternWarning";
constexpr std::string_view kUnboundedTitle =
    "The provided pattern is unbounded, consider adding an upper limit to the number of node hops.";
constexpr std::string_view kPerformance = "PERFORMANCE";
constexpr std::string_view kHint = "HINT";

}  // namespace

std::string_view severity_text(Severity severity) {
  return severity == Severity::Information ? "INFORMATION" : "WARNING";
}

std::vector<Notification> collect(std::string_view text, std::span<const std::string> disabled_categories,
                                  const core::Interner& interner) {
  const auto disabled = [&](std::string_view category) {
    return std::ranges::find(disabled_categories, category) != disabled_categories.end();
  };
  std::vector<Notification> out;

  const uint64_t matches = count_keyword(text, "MATCH");
  const uint64_t unions = count_keyword(text, "UNION");
  // The subtraction is unsigned, so more UNION than MATCH must be caught before it wraps. Two
  // MATCH and one UNION give 1 and raise nothing; three and one give 2 and warn.
  const uint64_t surplus = matches >= unions ? matches - unions : 0;
  if (surplus >= 2 && !disabled(kPerformance)) {
    out.push_back(Notification{
        fmt::format(
            "If a part of a query contains multiple disconnected patterns, this will build a cartesian "
            "product between all those parts. This may produce a large amount of data ({} disconnected "
            "patterns). Consider adding a relationship or WHERE clause to connect the patterns.",
            surplus),
        kCartesianCode, kCartesianTitle, kPerformance});
  }

  if (text.find(':') != std::string_view::npos && !disabled(kHint)) {
    LastOccurrence match("match"), where("where"), optional("optional"), create("create"), merge("merge");
    // One warning per label: a label is judged once, at its first colon.
    std::set<std::string_view, std::less<>> seen;
    for (size_t p = 0; p < text.size(); ++p) {
      // A digit, a space or the end of the text after the colon means no label, which passes over
      // {a:1}.
      if (text[p] != ':' || p + 1 >= text.size() || !ascii_letter(text[p + 1])) continue;
      size_t end = p + 1;
      while (end < text.size() && label_char(text[end])) ++end;
      const std::string_view label = text.substr(p + 1, end - p - 1);
      const size_t colon = p;
      // The loop's ++p then lands on the first byte after the label, so the second colon of :A:B
      // is still seen.
      p = end - 1;
      std::optional<size_t> reading = match.before(text, colon);
      const std::optional<size_t> last_where = where.before(text, colon);
      const std::optional<size_t> last_optional = optional.before(text, colon);
      // WHERE, and failing that OPTIONAL, marks the reading clause when no MATCH comes before the
      // colon.
      if (!reading) reading = last_where;
      if (!reading) reading = last_optional;
      const std::optional<size_t> last_create = create.before(text, colon);
      const std::optional<size_t> last_merge = merge.before(text, colon);
      // A CREATE or MERGE that starts after the reading keyword means the label is being written.
      // In "MATCH (a) CREATE (b:Nope)" the keywords start at 0 and 10, so Nope is skipped.
      if (!reading || (last_create && *last_create >= *reading) || (last_merge && *last_merge >= *reading))
        continue;
      // This follows the clause test so that a label first met in a CREATE can still be warned
      // about in a later MATCH. The views in `seen` point into `text`, which outlives the set.
      if (seen.contains(label)) continue;
      seen.insert(label);
      if (interner.lookup(label)) continue;
      out.push_back(Notification{
          fmt::format(
              "One of the labels in your query is not available in the database, make sure you didn't "
              "misspell it or that the label is available when you run this statement in your "
              "application (the missing label name is: {})",
              label),
          kUnknownLabelCode, kUnknownLabelTitle, kHint});
    }
  }

  // The three bytes must stand together, so a bounded [*..5] does not match.
  if (text.find("[*]") != std::string_view::npos && !disabled(kPerformance)) {
    out.push_back(
        Notification{"Using an unbounded variable-length pattern may lead to long-running queries as the "
                     "number of hops grows. Consider adding an upper bound, e.g. [*..10].",
                     kUnboundedCode, kUnboundedTitle, kPerformance});
  }
  return out;
}

}  // namespace server::notification
