/*
 * Checks that registered signatures are found by exact name on their own thread only, that lookups
 * hand out independent copies, and that a standalone CALL takes its implicit arguments from the
 * supplied parameters. The tests share the main thread's registry, so those that register a
 * procedure remove it again at the end. No test installs built-in procedures, which is why a name
 * that is not registered resolves to nothing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cypher/frame/query_context.h"
#include "cypher/parser/parse.h"
#include "cypher/procedure/procedure_registry.h"
#include "cypher/semantic/analyze.h"

namespace cypher::procedure::tests::procedure_registry_test {
namespace {

// One integer argument, two outputs and one row that fills both outputs; the argument is what a
// CALL without an argument list has to find among the parameters.
ProcedureSignature signature(std::string name) {
  ProcedureSignature sig{std::move(name), {{"limit", ArgType::Integer}}, {{"label", 0}, {"count", 1}}, {}};
  ValueMap row;
  row.emplace("label", CypherValue("Person"));
  row.emplace("count", CypherValue(int64_t{3}));
  sig.rows.push_back(std::move(row));
  return sig;
}

TEST(ProcedureRegistryTest, EmptyEverywhereUntilRegistered) {
  for (const char* name : {"db.labels", "dbms.components", "", "p"})
    EXPECT_FALSE(lookup_signature(name)) << name;
  // A new thread starts with a registry of its own, so this covers the shared table as seen from a
  // thread that registered nothing.
  std::thread other([] { EXPECT_FALSE(lookup_signature("db.labels")); });
  other.join();
}

TEST(ProcedureRegistryTest, LookupCopiesDeeply) {
  registry().add(signature("db.stats"));
  auto found = lookup_signature("db.stats");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "db.stats");
  EXPECT_EQ(found->args, (std::vector<ProcedureArg>{{"limit", ArgType::Integer}}));
  EXPECT_EQ(found->output_names(), (std::vector<std::string>{"label", "count"}));
  ASSERT_EQ(found->rows.size(), 1u);
  EXPECT_EQ(found->rows[0].at("label").as_string(), "Person");

  // Changing the copy leaves the registered signature alone.
  found->rows[0].at("label") = CypherValue("City");
  // Rows and outputs are both changed, since a copy that shared either container would show the
  // change in the second lookup.
  found->outputs.clear();
  auto again = lookup_signature("db.stats");
  EXPECT_EQ(again->rows[0].at("label").as_string(), "Person");
  EXPECT_EQ(again->outputs.size(), 2u);

  // Exact names only, and only on the thread that registered.
  EXPECT_FALSE(lookup_signature("DB.STATS"));
  EXPECT_FALSE(lookup_signature("db.stats "));
  std::thread other([] { EXPECT_FALSE(lookup_signature("db.stats")); });
  other.join();

  // The registry lives as long as the thread, not the test, so an entry left here would be seen by
  // later tests.
  registry().remove("db.stats");
  EXPECT_FALSE(lookup_signature("db.stats"));
}

TEST(ProcedureRegistryTest, ArgumentTypeNames) {
  EXPECT_EQ(arg_type_name(ArgType::String), "STRING");
  EXPECT_EQ(arg_type_name(ArgType::Integer), "INTEGER");
  EXPECT_EQ(arg_type_name(ArgType::Float), "FLOAT");
  EXPECT_EQ(arg_type_name(ArgType::Number), "NUMBER");
}

// The implicit arguments of a standalone CALL come from the parameters
// supplied with the statement, and only from those.
TEST(ProcedureRegistryTest, ImplicitArgumentsReadTheQueryParameters) {
  registry().add(signature("db.stats"));
  auto parsed = parser::parse("CALL db.stats");
  ASSERT_TRUE(parsed);
  // Analyzes the same parsed statement again with other parameters, so only the parameters can
  // change the outcome.
  auto check = [&](const ValueMap& params) {
    auto result = semantic::analyze(parsed->statement, params);
    return result ? std::string("ok") : result.error().message();
  };
  // The text is of the syntax family at position 0, although the statement parsed: the failure
  // comes from the semantic checks.
  const std::string missing = "syntax error at position 0: MissingParameter: missing query parameter `limit`";
  EXPECT_EQ(check({}), missing);

  ValueMap params;
  params.emplace("limit", CypherValue(int64_t{10}));
  EXPECT_EQ(check(params), "ok");
  // A query context bound to the thread is not where they come from.
  frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(params));
  EXPECT_EQ(check({}), missing);

  ValueMap other;
  other.emplace("LIMIT", CypherValue(int64_t{10}));
  EXPECT_EQ(check(other), missing);  // names are exact
  registry().remove("db.stats");
}

}  // namespace
}  // namespace cypher::procedure::tests::procedure_registry_test
