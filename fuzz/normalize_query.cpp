// Literal normalisation never changes what a statement means to the front
// end: a text fails normalisation exactly when parsing and checking it fails,
// with the same error; otherwise the normalised text parses and passes the
// checks as well, with the same mode, and the tokens handed over parse to
// the same statement as the normalised text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/parser/parse.h"
#include "cypher/semantic/analyze.h"
#include "cypher/semantic/normalize_query.h"

namespace {

// The statement's compile-time error, if any.
cypher::QueryExpected<cypher::parser::ParsedStatement> compile(std::string_view text) {
  auto parsed = cypher::parser::parse(text);
  if (!parsed) return parsed;
  auto checked = cypher::semantic::analyze(parsed->statement, {});
  if (!checked) return std::unexpected(checked.error());
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = cypher::semantic::normalize_query(text, {});
  auto original = compile(text);
  if (!normalized) {
    if (original || original.error().message() != normalized.error().message() ||
        original.error().kind() != normalized.error().kind())
      std::abort();
    return 0;
  }
  if (!original) std::abort();
  auto rewritten = compile(normalized->text);
  if (!rewritten || rewritten->mode != original->mode) std::abort();
  auto from_tokens = cypher::parser::parse(normalized->tokens, normalized->text);
  if (!from_tokens || !(from_tokens->statement == rewritten->statement)) std::abort();
  return 0;
}
