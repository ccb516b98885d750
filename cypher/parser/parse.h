#pragma once

// The entry of the query front end: one query text to its statement tree.

#include <cstdint>
#include <string_view>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/parser/parser.h"

namespace cypher::parser {

enum class ExplainMode : uint8_t {
  Normal,   // no prefix
  Explain,  // EXPLAIN ...
  Profile,  // PROFILE ...
};

struct ParsedStatement {
  ast::Statement statement;
  ExplainMode mode = ExplainMode::Normal;
};

// The statement and its mode, or the first error reached as a syntax
// QueryError at the offending token's byte offset: tokens are read only as
// far as the parser gets, so a syntax error before a lexical error is the
// one reported, and text after the first error is never read. One optional
// ";" may end the statement; anything else after it is an error.
[[nodiscard]] QueryExpected<ParsedStatement> parse(std::string_view text);

// The same over tokens read before (ending in Eof, with spans in `text`),
// as normalize_query hands them over.
[[nodiscard]] QueryExpected<ParsedStatement> parse(std::vector<lexer::Token> tokens, std::string_view text);

// A whole statement from the parser's first token to Eof; a lexical error
// the parser reached wins over whatever the parse functions reported.
[[nodiscard]] QueryExpected<ParsedStatement> parse_all(Parser& p);

// How many statements parse_all began on the calling thread (every parse
// goes through it): tests count the parses of a step with it.
[[nodiscard]] uint64_t parses_on_this_thread();

// One statement from the current token: one of the nine schema commands, or
// a query with its UNION parts. Leaves the parser after the statement.
[[nodiscard]] QueryExpected<ast::Statement> parse_statement(Parser& p);

}  // namespace cypher::parser
