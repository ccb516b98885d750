#pragma once

// Small drivers over the parser for table tests: each returns a text that
// a test compares with the expected one.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cypher/ast/debug_form.h"
#include "cypher/lexer/lexer.h"
#include "cypher/parser/parse.h"
#include "cypher/parser/parser.h"

namespace cypher::parser::testing {

inline std::string error_text(const QueryError& e) {
  const auto* syntax = e.get_if<QueryError::Syntax>();
  if (!syntax) return "not a syntax error: " + e.message();
  return fmt::format("{}: {}", syntax->position, syntax->message);
}

// Runs `read` over the tokens of `text`: the structural form of the result,
// followed by " | rest <token>" when it stopped before the end, or
// "<position>: <message>" on failure.
template <typename Read>
std::string read_debug(std::string_view text, Read read) {
  Parser p(text);
  auto result = read(p);
  if (p.lexical_error()) return error_text(*p.lexical_error());
  if (!result) return error_text(result.error());
  std::string out = ast::debug_form(*result);
  if (!p.at(TokenKind::Eof)) out += " | rest " + p.current().fmt_debug();
  return out;
}

// The name of the variant at the head of a structural form: "Comparison".
inline std::string head(const std::string& debug) { return debug.substr(0, debug.find_first_of(" ({")); }

inline std::string parse_error(std::string_view text) {
  auto parsed = parse(text);
  if (parsed) return "parsed";
  return error_text(parsed.error());
}

}  // namespace cypher::parser::testing
