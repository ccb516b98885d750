/*
 * Puts a table of statements through run_statement and checks the refusal, the access reported and
 * whether the entry was marked changed. Each row builds its own in-memory file system, registry
 * and entry, so a write in one row cannot reach the next. The statement text is printed with a
 * failure, which is how a failing row is found.
 */
#include "server/statement/run.h"

#include <gtest/gtest.h>

#include "core/storage/memory_file_system.h"

namespace server::statement::tests::run_test {
namespace {

using Refusal = StatementRun::Refusal;

struct Case {
  std::string_view text;
  bool read_only;
  Refusal refusal;
  // Expected even on a refusal. Refused by its keyword, CREATE (:A) reports Read because no plan
  // was made; ANALYZE GRAPH, refused after planning, reports Schema.
  Access access;
  bool dirty;  // the database was changed
};

TEST(RunStatement, TheTransactionAndTheAccessFollowThePlan) {
  const Case cases[] = {
      {"MATCH (n) RETURN count(n)", false, Refusal::None, Access::Read, false},
      {"RETURN 'CREATE (n)'", false, Refusal::None, Access::Read, false},
      {"CREATE (:A)", false, Refusal::None, Access::Write, true},
      {"EXPLAIN CREATE (:A)", false, Refusal::None, Access::Read, false},
      {"CREATE INDEX i1 FOR (n:A) ON (n.x)", false, Refusal::None, Access::Schema, true},
      {"ANALYZE GRAPH", false, Refusal::None, Access::Schema, true},
      {"SHOW INDEXES", false, Refusal::None, Access::Read, false},
      // On a read-only database: a write keyword refuses before planning,
      // a plan that writes without one after it.
      {"CREATE (:A)", true, Refusal::ReadOnly, Access::Read, false},
      {"RETURN 'CREATE (n)'", true, Refusal::ReadOnly, Access::Read, false},
      {"ANALYZE GRAPH", true, Refusal::ReadOnly, Access::Schema, false},
      {"MATCH (n) RETURN n", true, Refusal::None, Access::Read, false},
  };
  for (const Case& c : cases) {
    core::storage::MemoryFileSystem fs;
    const auto registry = registry::DatabaseRegistry::register_database(fs, "db", core::graph::GraphStore(),
                                                                        std::nullopt, std::nullopt);
    registry::DatabaseEntry& entry = *registry->default_database();
    // Cleared before the run, so that a set flag afterwards comes from the statement and not from
    // the registration.
    entry.dirty = false;
    entry.read_only = c.read_only;
    const StatementRun run = run_statement(entry, "db", c.text, {}, std::nullopt);
    EXPECT_EQ(run.refusal, c.refusal) << c.text;
    EXPECT_EQ(run.access, c.access) << c.text;
    EXPECT_EQ(entry.dirty.load(), c.dirty) << c.text;
    if (c.refusal == Refusal::None) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on an outcome that succeeded.
      EXPECT_TRUE(run.outcome) << c.text << ": " << run.outcome.error().message();
    }
    if (c.refusal == Refusal::ReadOnly) {
      EXPECT_EQ(run.refusal_message, "database 'db' is read-only") << c.text;
    }
  }
}

}  // namespace
}  // namespace server::statement::tests::run_test
