#pragma once

// Column names of a normalised statement as the client wrote them. A column
// named after its expression's text names a replaced literal by its
// generated parameter ("$__sp0"); the client sent `RETURN 1` and reads the
// column "1". Pure.

#include <string>
#include <string_view>
#include <vector>

#include "cypher/lexer/token.h"

namespace server::statement {

// `columns` with every "$__sp<n>" replaced by the text of the literal that
// parameter n stands for in `original` (a list made one parameter, "$__spl<n>",
// by the list as written). `normalized` holds the tokens of the normalised
// text (ending in Eof); the two texts' tokens correspond one to one, but for
// such a list's tokens, which its one parameter stands for. When `original`
// does not lex as such, the columns are returned as they are.
[[nodiscard]] std::vector<std::string> literal_columns(std::vector<std::string> columns,
                                                       std::string_view original,
                                                       const std::vector<cypher::lexer::Token>& normalized);

}  // namespace server::statement
