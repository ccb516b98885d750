#pragma once

// What a scenario file calls an engine error: its class and its detail
// ("a SyntaxError should be raised at compile time: UndefinedVariable").
// The engine's errors carry a kind and a text; one table maps the kind and
// the reason the text states to the class and detail, so the runner checks
// both. An error no rule names has its kind's class and no detail, which
// only a "*" detail accepts.

#include <span>
#include <string_view>

#include "cypher/query_error.h"

namespace cypher::scenario {

struct ErrorDetailRule {
  QueryError::Kind kind;
  // The reason as the message states it; "{}" stands for any text, and the
  // pattern may match anywhere in the message.
  std::string_view pattern;
  std::string_view error_class;
  std::string_view detail;
};

struct ErrorClassAndDetail {
  std::string_view error_class;
  std::string_view detail;  // empty: no rule named it
};

// The first rule of the table whose kind and pattern match.
[[nodiscard]] ErrorClassAndDetail classify_error(const QueryError& error);

// The table itself, in the order rules are tried.
[[nodiscard]] std::span<const ErrorDetailRule> error_detail_rules();

// Whether `text` contains `pattern`, "{}" matching any run of characters.
[[nodiscard]] bool matches_reason(std::string_view text, std::string_view pattern);

}  // namespace cypher::scenario
