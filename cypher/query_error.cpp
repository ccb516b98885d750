/*
 * Turns an error's payload into its default kind and its texts, and a kind into the status a
 * client gets. The kind is derived once, when the error is built, and may be replaced later
 * without touching the payload, so text and kind are looked up independently. The kind table is
 * indexed by the enumerator's value, and its order is verified at compile time. Texts of the
 * string families are shortened when they are displayed, while the payload keeps them whole.
 */
#include "cypher/query_error.h"

#include <array>

#include "core/util/assert.h"
#include "core/util/overloaded.h"

namespace cypher {

namespace {

using ErrorKind = QueryError::Kind;

// Indexed by ErrorKind; the order is checked below.
constexpr std::array<std::pair<ErrorKind, QueryErrorKindInfo>, QueryError::kKindCount> kKinds = {{
    {ErrorKind::Syntax, {"SyntaxError", "Neo.ClientError.Statement.SyntaxError", false}},
    {ErrorKind::Semantic, {"SemanticError", "Neo.ClientError.Statement.SemanticError", false}},
    {ErrorKind::ParameterMissing, {"ParameterMissing", "Neo.ClientError.Statement.ParameterMissing", false}},
    {ErrorKind::EntityNotFound, {"EntityNotFound", "Neo.ClientError.Statement.EntityNotFound", true}},
    {ErrorKind::Type, {"TypeError", "Neo.ClientError.Statement.TypeError", true}},
    {ErrorKind::Argument, {"ArgumentError", "Neo.ClientError.Statement.TypeError", true}},
    {ErrorKind::Arithmetic, {"ArithmeticError", "Neo.ClientError.Statement.TypeError", true}},
    {ErrorKind::Procedure, {"ProcedureError", "Neo.ClientError.Statement.SemanticError", true}},
    {ErrorKind::Constraint,
     {"ConstraintValidationFailed", "Neo.ClientError.Schema.ConstraintValidationFailed", true}},
    {ErrorKind::Conflict, {"TransactionConflict", "Neo.TransientError.Transaction.DeadlockDetected", true}},
    {ErrorKind::Timeout, {"TransactionTimedOut", "Neo.TransientError.Transaction.TransactionTimedOut", true}},
    {ErrorKind::Memory,
     {"MemoryLimitExceeded", "Neo.TransientError.General.MemoryPoolOutOfMemoryError", true}},
    {ErrorKind::Storage, {"StorageError", "Neo.DatabaseError.General.UnknownError", true}},
    {ErrorKind::Runtime, {"ExecutionFailed", "Neo.DatabaseError.Statement.ExecutionFailed", true}},
    {ErrorKind::Internal, {"InternalError", "Neo.DatabaseError.General.UnknownError", true}},
}};

// A row out of place fails the build, and so does a missing one: the array fills the gap with
// zeroed rows, whose kind is Syntax (0) and not their index. A new kind needs its enumerator, a
// higher kKindCount and a row at the same position.
constexpr bool kinds_in_order() {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<size_t>(kKinds[i].first) != i) return false;
  return true;
}
static_assert(kinds_in_order());

ErrorKind storage_kind(const core::StorageError& error) {
  using E = core::StorageError;
  // A schema command refused by a constraint's rules (existing data that
  // violates it, a name already taken or not found) is the client's to
  // mend, like a write that violates one.
  if (error.is<E::ConstraintViolation>() || error.is<E::ConstraintError>()) return ErrorKind::Constraint;
  if (error.is<E::MemoryLimitExceeded>()) return ErrorKind::Memory;
  // Both share the Conflict kind, whose status code is a transient one, so a client can tell that
  // trying again may succeed.
  if (error.is<E::WriteConflict>() || error.is<E::TooManyReaders>()) return ErrorKind::Conflict;
  if (error.is<E::NodeNotFound>() || error.is<E::EdgeNotFound>()) return ErrorKind::EntityNotFound;
  // Storage errors not named above end up here, so a new one counts as a storage failure until it
  // gets a line of its own.
  return ErrorKind::Storage;
}

}  // namespace

// The constructor calls this on payload_ while initializing kind_, so payload_ must stay declared
// before kind_. Only the Graph family looks inside its payload. The visitor has no catch-all, so a
// new family does not compile until it gets a kind here.
ErrorKind QueryError::default_kind(const Payload& payload) {
  return std::visit(core::util::Overloaded{
                        [](const Graph& e) { return storage_kind(e.error); },
                        [](const Syntax&) { return ErrorKind::Syntax; },
                        [](const Type&) { return ErrorKind::Type; },
                        [](const Semantic&) { return ErrorKind::Semantic; },
                        [](const Runtime&) { return ErrorKind::Runtime; },
                    },
                    payload);
}

namespace {

// The longest text of a family shown whole. A longer one keeps its start
// and its end around " ... ": a message quotes a short excerpt of what the
// client sent (a token, a name, a value), however large the query.
constexpr size_t kMaxShownBytes = 320;

std::string shown(const std::string& text) {
  if (text.size() <= kMaxShownBytes) return text;
  // Cut only between UTF-8 sequences: never before a continuation byte.
  const auto continues = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The start gets two thirds of the limit, 213 of 320 bytes, and moves back if that would split a
  // character.
  size_t head = kMaxShownBytes * 2 / 3;
  while (head > 0 && continues(head)) --head;
  // The end gets the last third less 8 bytes, which leaves room for the 5-byte separator: 106 - 8
  // = 98. A text of 1000 bytes shows bytes 0 to 212 and 902 to 999, 316 bytes in all. Moving to a
  // character boundary only shortens either piece, so the limit holds.
  size_t tail = text.size() - kMaxShownBytes / 3 + 8;
  while (tail < text.size() && continues(tail)) ++tail;
  return text.substr(0, head) + " ... " + text.substr(tail);
}

}  // namespace

// The storage error's own text is passed on at full length; the other families go through shown().
std::string QueryError::message() const {
  return std::visit(core::util::Overloaded{
                        [](const Graph& e) { return fmt::format("graph error: {}", e.error.message()); },
                        [](const Syntax& e) {
                          return fmt::format("syntax error at position {}: {}", e.position, shown(e.message));
                        },
                        [](const Type& e) { return fmt::format("type error: {}", shown(e.message)); },
                        [](const Semantic& e) { return fmt::format("semantic error: {}", shown(e.message)); },
                        [](const Runtime& e) { return fmt::format("runtime error: {}", shown(e.message)); },
                    },
                    payload_);
}

std::string QueryError::inner_message() const {
  return std::visit(
      core::util::Overloaded{
          [](const Graph& e) { return e.error.message(); },
          [](const Syntax& e) { return fmt::format("at position {}: {}", e.position, shown(e.message)); },
          [](const Type& e) { return shown(e.message); },
          [](const Semantic& e) { return shown(e.message); },
          [](const Runtime& e) { return shown(e.message); },
      },
      payload_);
}

// The check stops a value cast from outside the enumeration before it can index past the table.
// The reference points into a constant table and stays valid for the whole run.
const QueryErrorKindInfo& kind_info(ErrorKind kind) {
  const auto index = static_cast<size_t>(kind);
  VERIFY(index < kKinds.size());
  return kKinds[index].second;
}

}  // namespace cypher
