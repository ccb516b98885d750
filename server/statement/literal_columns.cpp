/*
 * Puts the client's own literals back into column names that carry generated parameters. It lexes
 * the original text in step with the normalised tokens, notes which slice of the original each
 * generated number stands for, then rewrites the columns from those slices. Columns without a
 * marker return before any lexing.
 */
#include "server/statement/literal_columns.h"

#include <charconv>
#include <optional>

#include "cypher/lexer/lexer.h"

namespace server::statement {

namespace {

constexpr std::string_view kGenerated = "__sp";

// n of a generated parameter name "__sp<n>", or "__spl<n>" (a list).
std::optional<size_t> generated_index(std::string_view name) {
  if (!name.starts_with(kGenerated)) return std::nullopt;
  // "__spl3" loses five bytes and "__sp3" four, so both leave "3".
  name.remove_prefix(name.starts_with("__spl") ? kGenerated.size() + 1 : kGenerated.size());
  if (name.empty()) return std::nullopt;
  size_t n = 0;
  const char* first = name.data();
  const char* last = name.data() + name.size();
  const auto [end, ec] = std::from_chars(first, last, n);
  // from_chars stops at the first non-digit, so "__sp1x" is refused here, as is a number too large
  // for size_t.
  if (ec != std::errc() || end != last) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> literal_columns(std::vector<std::string> columns, std::string_view original,
                                         const std::vector<cypher::lexer::Token>& normalized) {
  bool named_after_parameter = false;
  for (const std::string& c : columns) named_after_parameter |= c.find("$__sp") != std::string::npos;
  if (!named_after_parameter) return columns;

  // The spelling of each generated parameter's literal, by its number.
  std::vector<std::string_view> spelling;
  cypher::lexer::Lexer lexer(original);
  for (const cypher::lexer::Token& token : normalized) {
    auto mine = lexer.next();
    if (!mine) return columns;
    if (token.is(cypher::lexer::TokenKind::Eof)) break;
    // A parameter in both texts is the client's own, whatever its name, and its column text must
    // stay.
    if (!token.is(cypher::lexer::TokenKind::Parameter) || mine->is(cypher::lexer::TokenKind::Parameter))
      continue;
    const std::optional<size_t> n = generated_index(token.text());
    if (!n) continue;
    uint64_t end = mine->end;
    // A list that became one parameter: its items up to the "]".
    if (mine->is(cypher::lexer::TokenKind::LBracket)) {
      // Consuming the items up to the first "]" brings the two token streams back into step.
      for (;;) {
        auto item = lexer.next();
        if (!item || item->is(cypher::lexer::TokenKind::Eof)) return columns;
        if (item->is(cypher::lexer::TokenKind::RBracket)) {
          end = item->end;
          break;
        }
      }
    }
    if (*n >= spelling.size()) spelling.resize(*n + 1);
    // The first spelling of a number wins. Gaps left by the resize stay empty, which the rewriting
    // below takes as unknown.
    if (spelling[*n].empty()) spelling[*n] = original.substr(mine->start, end - mine->start);
  }

  for (std::string& column : columns) {
    std::string out;
    size_t at = 0;
    for (size_t found; (found = column.find("$__sp", at)) != std::string::npos;) {
      // For "$__sp12" at offset 0 the digits start at 5 and end at 7, giving number 12.
      size_t digits = found + 1 + kGenerated.size();
      if (digits < column.size() && column[digits] == 'l') ++digits;
      while (digits < column.size() && column[digits] >= '0' && column[digits] <= '9') ++digits;
      const std::optional<size_t> n =
          generated_index(std::string_view(column).substr(found + 1, digits - found - 1));
      out.append(column, at, found - at);
      if (n && *n < spelling.size() && !spelling[*n].empty())
        out += spelling[*n];
      else
        out.append(column, found, digits - found);
      // Searching resumes after the marker in the old column, so inserted literal text is never
      // scanned for markers.
      at = digits;
    }
    out.append(column, at);
    column = std::move(out);
  }
  return columns;
}

}  // namespace server::statement
