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
// parameter n stands for in `original`. `normalized` holds the tokens of the
// normalised text (ending in Eof); the two texts' tokens correspond one to
// one. When `original` does not lex as such, the columns are returned as
// they are.
[[nodiscard]] std::vector<std::string> literal_columns(std::vector<std::string> columns,
                                                       std::string_view original,
                                                       const std::vector<cypher::lexer::Token>& normalized);

}  // namespace server::statement
