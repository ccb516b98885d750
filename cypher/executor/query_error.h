#pragma once

// QueryError: every failure of the query engine. Five kinds; the display
// texts are what clients receive. The front end reports lexer and parser
// errors as Syntax with the byte offset of the offending token (semantic
// checks use Syntax with position 0); wrong operand types and division by
// zero are Type; an unknown function is Semantic; time-outs and other
// run-time failures are Runtime; storage failures pass through whole as Graph.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/storage_error.h"

namespace cypher::executor {

class QueryError {
 public:
  struct Graph { core::StorageError error; };
  struct Syntax { std::string message; uint64_t position; };
  struct Type { std::string message; };
  struct Semantic { std::string message; };
  struct Runtime { std::string message; };

  using Payload = std::variant<Graph, Syntax, Type, Semantic, Runtime>;

  template <typename Kind>
    requires std::is_constructible_v<Payload, Kind&&>
  QueryError(Kind&& kind) : payload_(std::forward<Kind>(kind)) {}
  QueryError(core::StorageError error) : payload_(Graph{std::move(error)}) {}

  [[nodiscard]] static QueryError syntax(std::string message, uint64_t position) {
    return QueryError(Syntax{std::move(message), position});
  }
  [[nodiscard]] static QueryError type(std::string message) { return QueryError(Type{std::move(message)}); }
  [[nodiscard]] static QueryError semantic(std::string message) { return QueryError(Semantic{std::move(message)}); }
  [[nodiscard]] static QueryError runtime(std::string message) { return QueryError(Runtime{std::move(message)}); }

  template <typename Kind>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Kind>(payload_);
  }
  template <typename Kind>
  [[nodiscard]] const Kind* get_if() const {
    return std::get_if<Kind>(&payload_);
  }
  [[nodiscard]] const Payload& payload() const { return payload_; }

  // "graph error: {}", "syntax error at position {}: {}", "type error: {}",
  // "semantic error: {}", "runtime error: {}".
  [[nodiscard]] std::string message() const;

 private:
  Payload payload_;
};

template <typename T>
using QueryExpected = std::expected<T, QueryError>;

}  // namespace cypher::executor

template <>
struct fmt::formatter<cypher::executor::QueryError> : fmt::formatter<std::string_view> {
  auto format(const cypher::executor::QueryError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
