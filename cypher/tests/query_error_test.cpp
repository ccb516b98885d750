/*
 * Checks that an error's kind and its wording are separate: the kind follows from the storage
 * error or factory it was built from and can be replaced later, while the text stays as first
 * made. A table of errors covers construction, a second test the replacing of a kind, and a third
 * walks the table of kinds that gives each its name, status code and effect on the transaction.
 */
#include "cypher/query_error.h"

#include <gtest/gtest.h>

#include <set>

namespace cypher::tests::query_error_test {
namespace {

using Kind = QueryError::Kind;

TEST(QueryError, DisplayTextsAndDefaultKinds) {
  struct Case {
    QueryError error;
    // Left empty, it skips all the text checks for that case, so only the kind is compared.
    std::string text;
    // The message without its category prefix. For a syntax error only "syntax error " goes, so
    // the position stays: "at position 12: expected RParen, found Comma".
    std::string inner;
    Kind kind;
  };
  // The checks after the loop pick cases 0 and 5 by index, so new cases belong at the end.
  const std::vector<Case> cases = {
      {core::StorageError(core::StorageError::NodeNotFound{core::NodeId{7}}),
       "graph error: node node#7 not found", "node node#7 not found", Kind::EntityNotFound},
      {core::StorageError(core::StorageError::ConstraintViolation{"unique"}),
       "graph error: constraint violation: unique", "constraint violation: unique", Kind::Constraint},
      {core::StorageError(core::StorageError::MemoryLimitExceeded{2, 1}), "", "", Kind::Memory},
      {core::StorageError(core::StorageError::WriteConflict{"x"}), "", "", Kind::Conflict},
      {core::StorageError(core::StorageError::PageFull{1}), "graph error: page 1 is full", "page 1 is full",
       Kind::Storage},
      {QueryError::syntax("expected RParen, found Comma", 12),
       "syntax error at position 12: expected RParen, found Comma",
       "at position 12: expected RParen, found Comma", Kind::Syntax},
      {QueryError::type("cannot add"), "type error: cannot add", "cannot add", Kind::Type},
      {QueryError::semantic("unknown function 'f'"), "semantic error: unknown function 'f'",
       "unknown function 'f'", Kind::Semantic},
      {QueryError::runtime("query timed out"), "runtime error: query timed out", "query timed out",
       Kind::Runtime},
  };
  for (const auto& c : cases) {
    if (!c.text.empty()) {
      EXPECT_EQ(c.error.message(), c.text);
      EXPECT_EQ(fmt::format("{}", c.error), c.text);
      EXPECT_EQ(c.error.inner_message(), c.inner);
    }
    EXPECT_EQ(c.error.kind(), c.kind) << c.error.message();
  }
  // A storage error is still held as Graph although its kind is the finer EntityNotFound.
  EXPECT_TRUE(cases[0].error.is<QueryError::Graph>());
  EXPECT_EQ(cases[5].error.get_if<QueryError::Syntax>()->position, 12u);
}

TEST(QueryError, RefinedKindKeepsTheText) {
  const QueryError e = QueryError::syntax("variable `x` not defined", 0).with_kind(Kind::Semantic);
  EXPECT_EQ(e.kind(), Kind::Semantic);
  EXPECT_EQ(e.message(), "syntax error at position 0: variable `x` not defined");
  // e is const, so with_kind has to return a changed copy; e must still report Semantic
  // afterwards.
  const QueryError copy = e.with_kind(Kind::ParameterMissing);
  EXPECT_EQ(copy.kind(), Kind::ParameterMissing);
  EXPECT_EQ(e.kind(), Kind::Semantic);
}

TEST(QueryError, EveryKindHasANameACodeAndATransactionRule) {
  std::set<std::string_view> names;
  // The cast relies on the kinds being numbered from 0 to kKindCount - 1 without gaps.
  for (int i = 0; i < QueryError::kKindCount; ++i) {
    const auto& info = kind_info(static_cast<Kind>(i));
    // insert gives false for a name already in the set, so two kinds sharing a name fail here.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_TRUE(info.status_code.starts_with("Neo.")) << info.name;
  }
  // Failures found before the statement ran leave the transaction usable.
  EXPECT_FALSE(kind_info(Kind::Syntax).ends_transaction);
  EXPECT_FALSE(kind_info(Kind::Semantic).ends_transaction);
  EXPECT_TRUE(kind_info(Kind::Constraint).ends_transaction);
  EXPECT_TRUE(kind_info(Kind::Timeout).ends_transaction);
  // Neo4j drivers read the class in the code: a TransientError may be retried, a DatabaseError is
  // not.
  EXPECT_EQ(kind_info(Kind::Memory).status_code, "Neo.TransientError.General.MemoryPoolOutOfMemoryError");
  EXPECT_EQ(kind_info(Kind::Runtime).status_code, "Neo.DatabaseError.Statement.ExecutionFailed");
}

}  // namespace
}  // namespace cypher::tests::query_error_test
