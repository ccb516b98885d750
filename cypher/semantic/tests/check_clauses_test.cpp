/*
 * Checks which clause-level rules of the semantic analysis accept a Cypher statement and which
 * exact message a refusal carries. Most tests are tables of query text and expected outcome, run
 * through check(), which parses, analyses and folds the result into one string. The CALL tests
 * share a fixture that puts signatures into the procedure registry before their queries run and
 * takes them out afterwards, because analysis looks procedures up there. Two tests go below whole
 * statements: one calls check_clauses on a single clause, the other calls declare on a hand-made
 * Scope, so that the bindings themselves can be inspected.
 */
#include <gtest/gtest.h>

#include "cypher/procedure/procedure_registry.h"
#include "cypher/semantic/check_clauses.h"
#include "cypher/semantic/tests/check_helpers.h"

namespace cypher::semantic::tests::check_clauses_test {
namespace {

using procedure::ArgType;
using testing::Case;
using testing::check;

// check() prefixes its result when parsing fails or when the error is not at position 0. An
// expected message without a prefix therefore also asserts that the text parsed and that the error
// sits at position 0. EXPECT lets the remaining rows run after a mismatch, and the streamed text
// tells which row it was.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;
}

// A pattern variable may be reused if the kind it already has allows the new role; a relationship
// variable has the further limit that it may not appear twice within one MATCH. That limit spans
// comma-separated patterns as well as one chain, but ends with the clause, so a second MATCH may
// name `r` again.
TEST(CheckClausesTest, MatchDeclarations) {
  // What a variable was made from decides its later use. `UNWIND [1] AS x` leaves a kind that
  // MATCH accepts as a node, while `WITH 1 AS x` records a literal and is refused. A list built
  // from a node, `[n]`, is refused as a node but accepted as a relationship. The later rows cover
  // expressions inside patterns and WHERE: undefined names, operand types, aggregates, and a bare
  // node or relationship where a Boolean is needed.
  expect_all({
      {"MATCH (a)-[r]->(b), (c)-[r]->(d) RETURN r",
       "Cannot use the same relationship variable `r` for multiple relationships"},
      {"MATCH (a)-[r]->(b)-[r]->(c) RETURN r",
       "Cannot use the same relationship variable `r` for multiple relationships"},
      {"MATCH (a)-[r]->(b) MATCH (c)-[r]->(d) RETURN r", "ok"},
      {"MATCH (a) MATCH (a)-[a]->(b) RETURN a",
       "Variable `a` already declared as Node, cannot use as Relationship"},
      {"MATCH p = (a)-->(b) MATCH (p) RETURN p", "Variable `p` already declared as Path, cannot use as Node"},
      {"MATCH (a)-[r]->(b) MATCH p = ()-->() MATCH (r) RETURN r",
       "Variable `r` already declared as Relationship, cannot use as Node"},
      {"UNWIND [1] AS x MATCH (x) RETURN x", "ok"},
      {"MATCH (n) WITH [n] AS l MATCH (l) RETURN l",
       "Variable `l` already declared as List, cannot use as Node"},
      {"MATCH (n) WITH [n] AS l MATCH ()-[l]->() RETURN l", "ok"},
      {"WITH 1 AS x MATCH (x) RETURN x",
       "Variable `x` already declared as LiteralScalar, cannot use as Node"},
      {"WITH {a: 1} AS x MATCH ()-[x]->() RETURN x",
       "Variable `x` already declared as MapScalar, cannot use as Relationship"},
      {"MATCH (n {k: m}) RETURN n", "Variable `m` not defined"},
      {"MATCH (n)-[r {k: 'a' + 1}]->() RETURN n",
       "Type mismatch: expected numeric operands but got STRING and INTEGER"},
      {"MATCH (n) WHERE n RETURN n", "Type mismatch: expected Boolean but got Node"},
      {"MATCH ()-[r]->() WHERE r RETURN r", "Type mismatch: expected Boolean but got Relationship"},
      {"MATCH (n) WHERE count(n) > 1 RETURN n", "Aggregation functions are not allowed in WHERE"},
      {"MATCH (n) WHERE x RETURN n", "Variable `x` not defined"},
      {"OPTIONAL MATCH (n)-[r]->(n) WHERE n.x > 1 RETURN n, r", "ok"},
      {"MATCH (a)-[r*1..3]->(b) RETURN r", "ok"},
  });
}

// CREATE may use a bound node as the end of a new relationship, but not alone and not with labels
// or properties added. The patterns of one CREATE are checked in order and see earlier bindings:
// in `CREATE (a), (a)` the second `a` is already bound, whereas `(a)-[:R]->(b), (b)-[:S]->(a)`
// merely connects the two again.
TEST(CheckClausesTest, CreateRules) {
  // Kind conflicts here end in "in CREATE", and a literal is reported as Scalar where MATCH says
  // LiteralScalar, so the two clauses need separate expectations. A path variable is not bound by
  // CREATE, which is why `RETURN p` after it is an undefined variable.
  expect_all({
      {"CREATE (a)-[:R]->(b)", "ok"},
      {"CREATE (a)-[r]->(b)", "Relationships must have exactly one type in CREATE"},
      {"CREATE (a)-[:R|S]->(b)", "Relationships must have exactly one type in CREATE, got multiple"},
      {"CREATE (a)-[:R]-(b)", "Only directed relationships are supported in CREATE"},
      {"CREATE (a)-[:R*2]->(b)", "Variable length relationships cannot be used in CREATE"},
      {"MATCH (a) CREATE (a)", "Variable `a` already bound, cannot create a standalone node in CREATE"},
      {"MATCH (a) CREATE (a)-[:R]->(b)", "ok"},
      {"MATCH (a) CREATE (a:L)-[:R]->(b)",
       "Variable `a` already bound, cannot rebind with new labels or properties in CREATE"},
      {"MATCH (a) CREATE (b)-[:R]->(a {k: 1})",
       "Variable `a` already bound, cannot rebind with new labels or properties in CREATE"},
      {"MATCH ()-[r]->() CREATE (r)-[:R]->()",
       "Variable `r` already declared as Relationship, cannot use as Node in CREATE"},
      {"MATCH p = ()-->() CREATE (p)", "Variable `p` already declared as Path, cannot use as Node in CREATE"},
      {"WITH 1 AS a CREATE (a)-[:R]->(b)",
       "Variable `a` already declared as Scalar, cannot use as Node in CREATE"},
      {"UNWIND [1] AS a CREATE (a)", "ok"},
      {"MATCH ()-[r]->() CREATE ()-[r:R]->()", "Variable `r` already bound, cannot rebind in CREATE"},
      {"CREATE (a)-[:R]->(b), (b)-[:S]->(a)", "ok"},
      {"CREATE (a), (a)", "Variable `a` already bound, cannot create a standalone node in CREATE"},
      {"CREATE p = (a)-[:R]->(b) RETURN p", "Variable `p` not defined"},
      {"CREATE (a {k: x})", "Variable `x` not defined"},
  });
}

// MERGE shares the single-type and fixed-length rules with CREATE but differs in three ways that
// are easy to lose when sharing code: an undirected relationship is accepted, a bound endpoint may
// carry properties though not labels, and a path variable is bound for later clauses. The SET
// items under ON CREATE and ON MATCH follow the rules of a plain SET, including the ban on pattern
// expressions.
TEST(CheckClausesTest, MergeRules) {
  expect_all({
      {"MERGE p = (a)-[:R]->(b) RETURN p", "ok"},
      {"MATCH (a) MERGE (a)", "Variable `a` already bound, cannot use standalone in MERGE"},
      {"MATCH (a) MERGE (a:L)-[:R]->(b)", "Variable `a` already bound; cannot add labels in MERGE"},
      {"MATCH (a) MERGE (a {k: 1})-[:R]->(b)", "ok"},
      {"MERGE (a)-[:R]-(b)", "ok"},
      {"MERGE (a)-[]->(b)", "Relationships must have exactly one type in MERGE"},
      {"MERGE (a)-[:R|S]->(b)", "Relationships must have exactly one type in MERGE, got multiple"},
      {"MERGE (a)-[:R*]->(b)", "Variable length relationships cannot be used in MERGE"},
      {"MATCH ()-[r]->() MERGE (a)-[r:R]->(b)", "Variable `r` already bound, cannot rebind in MERGE"},
      {"MATCH ()-[r]->() MERGE (r)", "Variable `r` already declared as Relationship, cannot use as Node"},
      {"MERGE (a:L) ON CREATE SET a.x = 1 ON MATCH SET b.y = 2", "Variable `b` not defined"},
      {"MERGE (a:L) ON CREATE SET a.x = exists((a)-->())",
       "Pattern expressions are not allowed in a SET clause"},
  });
}

// DELETE refuses numbers and arithmetic made of numbers alone, wherever they stand in its list: `1
// + 2 * 3` fails as the second item, while `1 + n` passes because a variable takes part. A string
// literal passes too. SET requires its target variable to be defined in each of its forms, but
// REMOVE accepts the undefined `m`.
TEST(CheckClausesTest, DeleteSetRemoveUnwindLoad) {
  expect_all({
      {"MATCH (n) DELETE 1", "DELETE requires a node, relationship, or path expression"},
      {"MATCH (n) DELETE -1.5", "DELETE requires a node, relationship, or path expression"},
      {"MATCH (n) DELETE n, 1 + 2 * 3", "DELETE requires a node, relationship, or path expression"},
      {"MATCH (n) DELETE 'x'", "ok"},
      {"MATCH (n) DELETE 1 + n", "ok"},
      {"MATCH (n) DETACH DELETE n:Person", "Invalid delete of label expression"},
      {"MATCH (n) DELETE m", "Variable `m` not defined"},
      {"MATCH (n) SET m.x = 1", "Variable `m` not defined"},
      {"MATCH (n) SET n = m", "Variable `m` not defined"},
      {"MATCH (n) SET m += {a: 1}", "Variable `m` not defined"},
      {"MATCH (n) SET m:L", "Variable `m` not defined"},
      {"MATCH (n) SET n.x = exists((n)-->())", "Pattern expressions are not allowed in a SET clause"},
      {"MATCH (n) SET n.x = 1, n:L, n += {b: 2}", "ok"},
      {"MATCH (n) REMOVE m.x", "ok"},
      {"MATCH (n) UNWIND [1, 2] AS n RETURN n.x", "ok"},  // rebinding as Scalar is allowed
      {"UNWIND x AS y RETURN y", "Variable `x` not defined"},
      {"LOAD CSV FROM 'file:///a.csv' AS row RETURN row", "ok"},
      {"LOAD CSV WITH HEADERS FROM u AS row RETURN row", "Variable `u` not defined"},
  });
}

// Registers signatures on this thread for one test and removes them after.
class CallTest : public ::testing::Test {
 protected:
  // The name is needed twice, so the signature gets a copy and the original is moved into names_
  // as the last step. Argument order matters, since calls are matched to parameters by position,
  // and output names are what YIELD looks up.
  void add(std::string name, std::vector<procedure::ProcedureArg> args, std::vector<std::string> outputs) {
    procedure::ProcedureSignature sig{name, std::move(args), {}};
    for (std::string& o : outputs) sig.outputs.push_back({std::move(o), 0});
    procedure::registry().add(std::move(sig));
    names_.push_back(std::move(name));
  }
  // GoogleTest runs this even when an ASSERT ended the test body early. The registry outlives the
  // fixture, and the tests reuse the name `p` with different signatures: one String argument in
  // one test, no arguments in another. A leftover entry could therefore change the outcome of a
  // later test.
  void TearDown() override {
    for (const std::string& name : names_) procedure::registry().remove(name);
  }

 private:
  // Names registered by the current test. GoogleTest builds a new fixture object for each test, so
  // the list starts empty.
  std::vector<std::string> names_;
};

// Adds no signatures, so lookup has to fail. The second row has a YIELD as well, and still reports
// the missing procedure rather than the unknown output.
TEST_F(CallTest, EmptyRegistryFindsNothing) {
  expect_all({
      {"CALL nosuch.proc()", "ProcedureNotFound: nosuch.proc"},
      {"CALL db.labels() YIELD label RETURN label", "ProcedureNotFound: db.labels"},
  });
}

// One procedure per argument type, so that the same literal can be tried against several. An
// integer literal fits INTEGER, FLOAT and NUMBER, a float literal fits FLOAT and NUMBER but not
// INTEGER, and null fits both types it is tried with.
TEST_F(CallTest, ArgumentsAgainstSignature) {
  add("p", {{"x", ArgType::String}}, {"a", "b"});
  add("pi", {{"n", ArgType::Integer}}, {"a"});
  add("pf", {{"f", ArgType::Float}}, {"a"});
  add("pn", {{"v", ArgType::Number}}, {"a"});
  add("none", {}, {"a"});
  // The last rows leave out the parentheses, which asks for arguments to be taken from query
  // parameters. A standalone `CALL p` then looks for a parameter named `x`, and none is supplied
  // here, hence MissingParameter. With a RETURN after it the call is in-query, and the passing
  // mode itself is refused before any parameter is sought. `none` has nothing to fill in, so it
  // passes both ways.
  expect_all({
      {"CALL p() YIELD a RETURN a", "InvalidNumberOfArguments: expected 1, got 0"},
      {"CALL p('s', 't')", "InvalidNumberOfArguments: expected 1, got 2"},
      {"MATCH (n) CALL p(count(n)) YIELD a RETURN a",
       "InvalidAggregation: aggregation functions not allowed in CALL arguments"},
      {"CALL p(true)", "InvalidArgumentType: expected STRING for parameter `x`"},
      {"CALL pn(false)", "InvalidArgumentType: expected NUMBER for parameter `v`"},
      {"CALL p(1)", "InvalidArgumentType: expected STRING for parameter `x`"},
      {"CALL pi(1)", "ok"},
      {"CALL pf(1)", "ok"},
      {"CALL pn(1)", "ok"},
      {"CALL p(1.5)", "InvalidArgumentType: expected STRING for parameter `x`"},
      {"CALL pi(1.5)", "InvalidArgumentType: expected INTEGER for parameter `n`"},
      {"CALL pf(1.5)", "ok"},
      {"CALL pn(1.5)", "ok"},
      {"CALL p('a')", "ok"},
      {"CALL pi('a')", "InvalidArgumentType: expected INTEGER for parameter `n`"},
      {"CALL pn('a')", "InvalidArgumentType: expected NUMBER for parameter `v`"},
      {"CALL p(null)", "ok"},
      {"CALL pi(null)", "ok"},
      {"CALL pi(-1)", "ok"},  // not a literal: checked as an expression
      {"CALL p(x)", "Variable `x` not defined"},
      {"CALL p($x)", "ok"},
      // In-query: implicit arguments only for procedures without arguments.
      {"CALL p YIELD a RETURN a",
       "InvalidArgumentPassingMode: implicit argument passing not allowed in in-query CALL"},
      {"CALL none YIELD a RETURN a", "ok"},
      {"CALL p YIELD *", "MissingParameter: missing query parameter `x`"},
      {"CALL p", "MissingParameter: missing query parameter `x`"},
      {"CALL none", "ok"},
  });
}

// A parameter the call needs and the query lacks is told apart from a
// statement that is wrong in itself.
TEST_F(CallTest, ErrorKinds) {
  add("p", {{"x", ArgType::String}}, {"a"});
  // Calls analyze directly because check() reduces an error to its message, and the kind would be
  // lost.
  auto kind = [](std::string_view text) {
    auto parsed = parser::parse(text);
    EXPECT_TRUE(parsed) << text;
    auto checked = analyze(parsed->statement, {});
    EXPECT_FALSE(checked) << text;
    // A result without an error has no kind to read. Internal stands in for it because no
    // expectation below uses that kind, so the comparison fails as well.
    return checked ? QueryError::Kind::Internal : checked.error().kind();
  };
  EXPECT_EQ(kind("CALL p"), QueryError::Kind::ParameterMissing);
  EXPECT_EQ(kind("CALL p(1)"), QueryError::Kind::Semantic);
  EXPECT_EQ(kind("CALL nosuch.proc()"), QueryError::Kind::Semantic);
}

// YIELD works with two sets of names: the source must be an output of the signature, spelled in
// the same case, and the alias must be new in the scope.
TEST_F(CallTest, YieldBindings) {
  add("p", {}, {"a", "b"});
  // `YIELD b AS a, a AS b` passes because sources are looked up in the signature, not among the
  // names just bound. `YIELD a, b AS a` fails since both items bind `a`. An unknown output is
  // refused in standalone calls too, even though nothing reads it afterwards.
  expect_all({
      {"CALL p() YIELD * RETURN *", "YIELD * is not allowed in in-query CALL"},
      {"CALL p() YIELD *", "ok"},
      {"CALL p() YIELD a, a", "VariableAlreadyBound: `a`"},
      {"CALL p() YIELD a, b AS a", "VariableAlreadyBound: `a`"},
      {"MATCH (a) CALL p() YIELD a RETURN a", "VariableAlreadyBound: `a`"},
      {"CALL p() YIELD a AS b RETURN b", "ok"},
      {"CALL p() YIELD a AS b RETURN a", "Variable `a` not defined"},
      {"CALL p() YIELD nosuch RETURN nosuch", "Unknown procedure output: p has no output `nosuch`"},
      {"CALL p() YIELD nosuch", "Unknown procedure output: p has no output `nosuch`"},
      {"CALL p() YIELD a, nosuch AS b RETURN a", "Unknown procedure output: p has no output `nosuch`"},
      {"CALL p() YIELD A RETURN A", "Unknown procedure output: p has no output `A`"},
      {"CALL p() YIELD b AS a, a AS b RETURN a, b", "ok"},
      {"CALL p() YIELD a RETURN b", "Variable `b` not defined"},
      {"CALL p() RETURN a", "Variable `a` not defined"},  // in-query without YIELD binds nothing
      {"CALL p() CALL p() YIELD a RETURN a", "ok"},
  });
}

TEST_F(CallTest, StandaloneBindsOutputs) {
  add("p", {}, {"a", "b"});
  // The standalone query has no RETURN, so check the scope through the rule
  // that a later YIELD * of the same names would refuse: only a standalone
  // CALL binds without YIELD, and YIELD * refuses names already bound.
  Scope scope;
  auto parsed = parser::parse("CALL p()");
  ASSERT_TRUE(parsed);
  // The clause is a reference into the parsed statement, so `parsed` has to stay alive for both
  // calls below.
  const auto& clause =
      std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.clauses.at(0);
  // The third argument marks the call as standalone; that flag is the one difference from the
  // second check below.
  ASSERT_TRUE(check_clauses(clause, scope, true, {}));
  EXPECT_EQ(scope.lookup("a"), VarKind::Scalar);
  EXPECT_EQ(scope.lookup("b"), VarKind::Scalar);
  // A fresh scope, because the first one now holds `a` and `b` and could no longer show that the
  // in-query form binds nothing.
  Scope in_query;
  ASSERT_TRUE(check_clauses(clause, in_query, false, {}));
  EXPECT_TRUE(in_query.empty());
  // The scope turns strict although it stays empty. That is what makes `CALL p() RETURN a` report
  // an undefined variable.
  EXPECT_TRUE(in_query.strict());
}

// Tests declare() without a parser in between, one starting kind against one wanted kind per row.
TEST(DeclareTest, Table) {
  using K = VarKind;
  struct Row {
    // Empty means that `v` is not in the scope yet, so the declaration itself has to add it.
    std::optional<K> present;
    K wanted;
    const char* expected;  // "ok" or the message
  };
  // With Node present and Scalar wanted, the result is "ok" and `v` stays a Node; with nothing
  // present and Path wanted, `v` becomes a Path. ListScalar blocks just the Node role among those
  // tried and appears as "List" in the message, while MapScalar refuses even Path.
  const Row rows[] = {
      {std::nullopt, K::Path, "ok"},
      {K::Node, K::Node, "ok"},
      {K::Node, K::Scalar, "ok"},
      {K::Path, K::Relationship, "Variable `v` already declared as Path, cannot use as Relationship"},
      {K::Relationship, K::Node, "Variable `v` already declared as Relationship, cannot use as Node"},
      {K::Scalar, K::Node, "ok"},
      {K::ListScalar, K::Node, "Variable `v` already declared as List, cannot use as Node"},
      {K::ListScalar, K::Relationship, "ok"},
      {K::ListScalar, K::Path, "ok"},
      {K::LiteralScalar, K::Scalar, "ok"},
      {K::MapScalar, K::Path, "Variable `v` already declared as MapScalar, cannot use as Path"},
  };
  for (const Row& row : rows) {
    Scope scope;
    // Puts the starting kind in directly, so that the declare() under test is the first rule
    // applied.
    if (row.present) scope.set("v", *row.present);
    auto result = declare(scope, "v", row.wanted);
    const std::string got = result ? "ok" : std::string(result.error().get_if<QueryError::Syntax>()->message);
    EXPECT_EQ(got, row.expected);
    // A declaration never changes a kind already present.
    EXPECT_EQ(scope.lookup("v"), row.present.value_or(row.wanted));
  }
}

}  // namespace
}  // namespace cypher::semantic::tests::check_clauses_test
