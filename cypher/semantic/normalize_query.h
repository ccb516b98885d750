#pragma once

// Literal normalisation for the Bolt session's plan cache: statements that
// differ only in their literal numbers and strings become one text, each
// such literal replaced by a generated parameter reference "$__sp<n>" whose
// value is returned beside the text. The session binds value n as the
// parameter "__sp<n>" and prepares the normalised statement.
//
// The statement is parsed once: the parser decides which literals stand as
// expressions (only those are replaced; hop counts and the field terminator
// are read as literals and kept), the semantic checks run on the original,
// and the normalised statement is the original's tree with those literals
// made parameters and its column texts respelled, its checks taken from the
// original's, so planning it reads and checks nothing again. (A tree the
// rewrite cannot vouch for, one that holds a literal's node twice or drops
// it, is parsed from the normalised tokens instead.) Comments, quoted names
// and parameter names are never touched.
//
// A long list literal whose items are all numbers and strings becomes one
// parameter holding the list, "$__spl<n>", so that its text makes one
// value, not one parameter per item; statements that differ only in such
// a list's items, or its length, share one text. Its statement is parsed
// from the normalised tokens, where the list is one token.

#include <string>
#include <string_view>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/lexer/token.h"
#include "cypher/parser/parse.h"
#include "cypher/query_error.h"
#include "cypher/semantic/analyze.h"
#include "cypher/value_map.h"

namespace cypher::semantic {

struct NormalizedQuery {
  std::string text;
  // Integer, Float or String values, and List values of long literal
  // lists, each distinct value once, in the order of first use: equal
  // literals share one parameter, so expressions that were equal (a
  // grouping key and its ORDER BY) stay equal. Value n is the parameter
  // generated_parameter_name(n, value).
  std::vector<CypherValue> values;
  // The tokens of `text`, ending in Eof: parser::parse(tokens, text) gives
  // what parsing `text` gives, without reading it again.
  std::vector<lexer::Token> tokens;
  // What parsing `tokens` gives (the original's parse, rewritten), and the
  // scopes checking it would find: those the checks of
  // the original found, the RETURN columns named after their expression
  // taken from this statement (a parameter passes every check its literal
  // passed, and only such a column shows a literal's text). What parsing and
  // checking `text` gives, without doing either again.
  parser::ParsedStatement parsed;
  Analysis analysis;
};

// The normalised statement, or the first compile-time error of the text
// itself: lexical, syntax (integers too large for 64 bits included) or
// semantic, as parser::parse and semantic::analyze report it. Returning the
// original's error keeps the normalised text from hiding a check that looks
// at a literal's value (NOT 0, LIMIT -1, properties(1)); the caller goes on
// with the unchanged text, whose parse gives that error again. The checks
// run on the calling thread with its procedure registry, and with `params`,
// the parameters the client sent with the statement.
//
// Everything but a replaced literal is copied byte for byte (a minus sign
// before a number stays in the text; the value is unsigned). A replaced
// literal followed by a word character gets a blank after its parameter. A
// text that itself names a parameter like a generated one ($__sp0, $__spl0) is
// returned unchanged with no values, since the generated values would
// replace the client's.
[[nodiscard]] QueryExpected<NormalizedQuery> normalize_query(std::string_view text, const ValueMap& params);

// The name of the generated parameter `number` holding `value`: "__spl<n>"
// for a list, else "__sp<n>".
[[nodiscard]] std::string generated_parameter_name(size_t number, const CypherValue& value);

}  // namespace cypher::semantic
