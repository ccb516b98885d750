#pragma once

// The entry of the query front end: one query text to its statement tree.

#include <string_view>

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

// The statement and its mode, or the first lexical or syntax error as a
// syntax QueryError at the offending token's byte offset. One optional ";"
// may end the statement; anything else after it is an error.
[[nodiscard]] QueryExpected<ParsedStatement> parse(std::string_view text);

// One statement from the current token: one of the nine schema commands, or
// a query with its UNION parts. Leaves the parser after the statement.
[[nodiscard]] QueryExpected<ast::Statement> parse_statement(Parser& p);

}  // namespace cypher::parser
