// Literal normalisation never breaks a statement: whatever text parses still
// parses after its literals are replaced by parameters, with the same mode,
// and a text the lexer refuses gives the same error either way.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/normalize_query.h"
#include "cypher/parser/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = cypher::normalize_query(text);
  auto parsed = cypher::parser::parse(text);
  if (!normalized) {
    if (parsed || parsed.error().message() != normalized.error().message()) std::abort();
    return 0;
  }
  if (!parsed) return 0;
  auto reparsed = cypher::parser::parse(normalized->text);
  if (!reparsed || reparsed->mode != parsed->mode) std::abort();
  return 0;
}
