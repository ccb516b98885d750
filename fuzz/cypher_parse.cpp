// Any bytes given to the parser give a statement or a syntax error with a
// position inside the text, never a crash, a hang or a leak; a parsed
// statement copies, compares and renders without trouble.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/ast/debug_form.h"
#include "cypher/parser/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cypher::parser::parse(text);
  if (!parsed) {
    const auto* syntax = parsed.error().get_if<cypher::QueryError::Syntax>();
    if (syntax == nullptr || syntax->position > size) std::abort();
    return 0;
  }
  const cypher::ast::Statement copy = parsed->statement;
  if (!(copy == parsed->statement)) std::abort();
  if (const auto* query = std::get_if<cypher::ast::Statement::Query>(&copy.value)) {
    std::string debug = cypher::ast::debug_form(query->first);
    if (debug.empty()) std::abort();
  }
  return 0;
}
