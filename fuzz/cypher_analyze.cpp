// The semantic checks accept or refuse any parsed statement with a message
// at position 0, never a crash, a hang or a leak, and give the same answer
// twice.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/parser/parse.h"
#include "cypher/semantic/analyze.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cypher::parser::parse(text);
  if (!parsed) return 0;
  auto first = cypher::semantic::analyze(parsed->statement, {});
  auto second = cypher::semantic::analyze(parsed->statement, {});
  if (first.has_value() != second.has_value()) std::abort();
  if (!first) {
    const auto* syntax = first.error().get_if<cypher::QueryError::Syntax>();
    if (syntax == nullptr || syntax->position != 0 || first.error().message() != second.error().message())
      std::abort();
  }
  return 0;
}
