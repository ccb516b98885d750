#pragma once

// Runs a statement text through the parser and the semantic checks for
// table tests: "ok", the semantic message, or a note that parsing failed or
// that the error was not at position 0.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cypher/parser/parse.h"
#include "cypher/semantic/analyze.h"

namespace cypher::semantic::testing {

inline std::string check(std::string_view text) {
  auto parsed = parser::parse(text);
  if (!parsed) return "parse failed: " + parsed.error().message();
  auto checked = analyze(parsed->statement, {});
  if (checked) return "ok";
  const auto* syntax = checked.error().get_if<QueryError::Syntax>();
  if (syntax == nullptr) return "not a syntax error: " + checked.error().message();
  if (syntax->position != 0) return fmt::format("at position {}: {}", syntax->position, syntax->message);
  return syntax->message;
}

struct Case {
  const char* text;
  const char* expected;  // "ok" or the message
};

}  // namespace cypher::semantic::testing
