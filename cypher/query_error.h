#pragma once

// QueryError: every failure of the query engine.
//
// Two things travel together. The payload is one of five families whose
// display texts are what clients read ("graph error: {}", "syntax error at
// position {}: {}", "type error: {}", "semantic error: {}", "runtime error:
// {}"). The kind says what went wrong in terms a client can act on: it picks
// the status code a server answers with and whether the failure ends the
// transaction it happened in (kind_info). A family implies a default kind
// (Syntax → Syntax, Type → Type, Semantic → Semantic, Runtime → Runtime,
// Graph → from the storage error); a raiser refines it with with_kind() where
// the text family and the meaning differ, as for the semantic checks, whose
// texts are syntax errors at position 0 but whose kind is Semantic.
//
// Tests compare kinds, not texts, wherever the text is not the point.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/storage_error.h"
#include "core/util/tagged_error.h"

namespace cypher {

class QueryError : public core::util::TaggedError<QueryError> {
 public:
  struct Graph {
    core::StorageError error;
  };
  struct Syntax {
    std::string message;
    uint64_t position;
  };
  struct Type {
    std::string message;
  };
  struct Semantic {
    std::string message;
  };
  struct Runtime {
    std::string message;
  };

  using Payload = std::variant<Graph, Syntax, Type, Semantic, Runtime>;

  // What went wrong, as clients tell failures apart. Stable order: tests and
  // tables key on it.
  enum class Kind : uint8_t {
    Syntax,            // the text does not parse
    Semantic,          // parses, but the statement is not valid
    ParameterMissing,  // a parameter the statement uses was not given
    EntityNotFound,    // an unknown function, procedure, or a deleted entity
    Type,              // an operand or argument of the wrong type
    Argument,          // an argument of the right type with a refused value
    Arithmetic,        // division by zero, overflow where it is an error
    Procedure,         // a procedure call that failed while running
    Constraint,        // a write refused by a constraint
    Conflict,          // a transaction that lost to a concurrent commit
    Timeout,           // the query ran past its deadline
    Memory,            // the query or the store ran out of its memory budget
    Storage,           // the graph store or its files failed
    Runtime,           // any other failure while running
    Internal,          // a state the engine should never reach
  };
  static constexpr int kKindCount = 15;

  template <typename Family>
  requires std::is_constructible_v<Payload, Family&&> QueryError(Family&& family)
      : payload_(std::forward<Family>(family)), kind_(default_kind(payload_)) {}
  QueryError(core::StorageError error) : QueryError(Graph{std::move(error)}) {}

  [[nodiscard]] static QueryError syntax(std::string message, uint64_t position) {
    return QueryError(Syntax{std::move(message), position});
  }
  [[nodiscard]] static QueryError type(std::string message) { return QueryError(Type{std::move(message)}); }
  [[nodiscard]] static QueryError semantic(std::string message) {
    return QueryError(Semantic{std::move(message)});
  }
  [[nodiscard]] static QueryError runtime(std::string message) {
    return QueryError(Runtime{std::move(message)});
  }

  // The same error with its kind refined; the text is unchanged.
  [[nodiscard]] QueryError with_kind(Kind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  [[nodiscard]] QueryError with_kind(Kind kind) const& { return QueryError(*this).with_kind(kind); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const Payload& payload() const { return payload_; }

  // "graph error: {}", "syntax error at position {}: {}", "type error: {}",
  // "semantic error: {}", "runtime error: {}".
  [[nodiscard]] std::string message() const;
  // The text without its family prefix: what a server sends as the message
  // beside the status code. A syntax error keeps its position
  // ("at position {}: {}").
  [[nodiscard]] std::string inner_message() const;

 private:
  [[nodiscard]] static Kind default_kind(const Payload& payload);

  Payload payload_;
  Kind kind_;
};

template <typename T>
using QueryExpected = std::expected<T, QueryError>;

// What a kind means to a client.
struct QueryErrorKindInfo {
  // Short class name, used in logs and by the scenario runner ("SyntaxError").
  std::string_view name;
  // The status code a server answers a failure of this kind with.
  std::string_view status_code;
  // Whether the transaction the failure happened in can no longer commit.
  // Failures found before anything ran (the statement never started) leave
  // the transaction as it was; every other failure may have left part of a
  // write behind, so the transaction must roll back.
  bool ends_transaction;
};

[[nodiscard]] const QueryErrorKindInfo& kind_info(QueryError::Kind kind);

}  // namespace cypher
