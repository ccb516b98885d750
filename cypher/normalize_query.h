#pragma once

// Literal normalisation for the Bolt session's plan cache: statements that
// differ only in their literal numbers and strings become one text, each
// such literal replaced by a generated parameter reference "$__sp<n>" whose
// value is returned beside the text. The session binds value n as the
// parameter "__sp<n>" and prepares the normalised text. The rewrite works on
// tokens, so comments, quoted names and parameter names are never touched.

#include <string>
#include <string_view>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher {

struct NormalizedQuery {
  std::string text;
  // In text order; Integer, Float or String values.
  std::vector<CypherValue> values;
};

// The normalised text and its values, or the lexical error of the text
// unchanged. Everything but a replaced literal is copied byte for byte (a
// minus sign before a number stays in the text; the value is unsigned).
// Kept as written, because the parser accepts only literals there: the
// bounds of a range (an integer beside ".."), the hop count after "*" in a
// relationship pattern and the text after FIELDTERMINATOR. Integers too
// large for 64 bits are kept as well.
[[nodiscard]] QueryExpected<NormalizedQuery> normalize_query(std::string_view text);

}  // namespace cypher
