#pragma once

// The lexer: one pass over the bytes of a UTF-8 query text, no look-back.

#include <string_view>
#include <vector>

#include "cypher/query_error.h"
#include "cypher/lexer/token.h"

namespace cypher::lexer {

// The tokens of the whole text, ending in exactly one Eof (whose start and
// end are the text length), or the first lexical error as a syntax
// QueryError at its byte offset; no partial list.
[[nodiscard]] QueryExpected<std::vector<Token>> tokenize(std::string_view text);

// One number literal starting at `start` (a decimal digit, or a "." before
// a digit): an Integer, OverflowInt or Float token with its span, or a
// syntax error at `start`.
[[nodiscard]] QueryExpected<Token> scan_number(std::string_view text, uint64_t start);

}  // namespace cypher::lexer
