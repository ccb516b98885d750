#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/ast/query_text.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/parser/parse.h"
#include "cypher/parser/parser.h"

namespace cypher::tests::operator_runs_test {
namespace {

// A run of one level's operators, as written flat and as the same steps
// each in parentheses: ((a + b) - c) + d.
struct RunForms {
  std::string flat;
  std::string nested;
};

struct Level {
  const char* name;
  std::vector<const char*> ops;
  std::vector<const char*> operands;
};

// Operands that reach every rule of each operator: integer wrap-around,
// float rounding and signed zero, string and list concatenation, temporal
// arithmetic, null, and type errors (on literals, which the checks before
// running see, and on parameters, which only running sees).
const Level kLevels[] = {
    {"additive",
     {"+", "-"},
     {"1",
      "-3",
      "9223372036854775807",
      "0.1",
      "1e308",
      "-0.0",
      "'a'",
      "''",
      "[1]",
      "[]",
      "null",
      "true",
      "$i",
      "$f",
      "$s",
      "$l",
      "$n",
      "$b",
      "duration('P1M')",
      "date('2024-01-31')",
      "n.i",
      "n.s",
      "n.f"}},
    {"multiplicative",
     {"*", "/", "%"},
     {"2", "-1", "0", "7", "0.5", "3.0", "-0.0", "1e308", "null", "'a'", "$i", "$f", "$n", "$s",
      "duration('P1D')", "n.i", "n.f"}},
    {"power", {"^"}, {"2", "0.5", "-1", "0", "1.5", "null", "$i", "$f", "n.i"}},
    {"xor", {"XOR"}, {"true", "false", "null", "$b", "$n", "$s", "n.t", "n.i"}},
    // Mostly lists, which a long run grows in place.
    {"list-building",
     {"+", "+", "+", "-"},
     {"[1]", "[]", "[[1, 'ab'], {k: 'v'}]", "range(1, 3)", "'t'", "2", "null", "$l", "$n", "n.s", "n.i",
      "{a: [1]}", "duration('P1D')"}},
};

RunForms make_run(const Level& level, size_t operands, std::mt19937_64& rng) {
  auto pick = [&](const std::vector<const char*>& from) {
    return std::string(from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)]);
  };
  RunForms run;
  run.flat = pick(level.operands);
  run.nested = std::string(operands - 1, '(') + run.flat;
  for (size_t i = 1; i < operands; ++i) {
    const std::string step = fmt::format(" {} {}", pick(level.ops), pick(level.operands));
    run.flat += step;
    run.nested += step + ")";
  }
  return run;
}

ValueMap parameters() {
  ValueMap params;
  params.emplace("i", CypherValue(int64_t{9223372036854775807}));
  params.emplace("f", CypherValue(-2.5));
  params.emplace("s", CypherValue("x"));
  params.emplace("l", CypherValue(CypherList{CypherValue(int64_t{2}), CypherValue()}));
  params.emplace("n", CypherValue());
  params.emplace("b", CypherValue(false));
  return params;
}

// The outcome of a query as one text: its rows' values, or its error.
std::string outcome(core::graph::GraphAccess& graph, const std::string& query, const ValueMap& params) {
  auto result = executor::run_query(graph, query, params);
  if (!result) return "error: " + result.error().message();
  std::string out;
  for (const auto& row : result->rows)
    for (const CypherValue& v : row) out += fmt::format("{} {}; ", static_cast<int>(v.kind()), v.fmt_debug());
  return out;
}

// Long runs (a single OperatorChain) and short ones (nested BinaryOps) give
// exactly what the fully parenthesised form gives, in projections, in
// filters over stored properties and in their printed text.
TEST(OperatorRuns, AnswerAsTheirNestedForm) {
  core::graph::GraphStore graph;
  ASSERT_TRUE(executor::run_query(
      graph,
      "CREATE (:N {k: 1, i: 5, f: 0.25, s: 'q', t: true}), (:N {k: 2, i: -9223372036854775807, "
      "f: -1.5, s: '', t: false}), (:N {k: 3})",
      {}));
  const ValueMap params = parameters();
  std::mt19937_64 rng(20261215);
  size_t failures = 0;
  for (const Level& level : kLevels) {
    for (int trial = 0; trial < 120; ++trial) {
      const bool long_run = trial % 4 != 0;
      const size_t operands = long_run ? std::uniform_int_distribution<size_t>(18, 70)(rng)
                                       : std::uniform_int_distribution<size_t>(2, 17)(rng);
      const RunForms run = make_run(level, operands, rng);
      SCOPED_TRACE(fmt::format("{}: {}", level.name, run.flat));
      const std::string project = "MATCH (n:N) RETURN n.k, {} AS v ORDER BY n.k";
      EXPECT_EQ(outcome(graph, fmt::format(fmt::runtime(project), run.flat), params),
                outcome(graph, fmt::format(fmt::runtime(project), run.nested), params));
      const std::string filter = "MATCH (n:N) WHERE ({}) IS NOT NULL RETURN n.k ORDER BY n.k";
      EXPECT_EQ(outcome(graph, fmt::format(fmt::runtime(filter), run.flat), params),
                outcome(graph, fmt::format(fmt::runtime(filter), run.nested), params));
      // The printed form reads back as the same tree.
      auto parsed = parser::parse("RETURN " + run.flat);
      ASSERT_TRUE(parsed) << parsed.error().message();
      const auto& query = std::get<ast::Statement::Query>(parsed->statement.value);
      const ast::Expr& expr =
          std::get<ast::ProjectionItems::Explicit>(query.first.final_part.return_clause->items.value)
              .items.at(0)
              .expr;
      EXPECT_EQ(expr.is<ast::Expr::OperatorChain>(), long_run);
      auto reread = parser::parse("RETURN " + ast::query_text(expr));
      ASSERT_TRUE(reread) << reread.error().message();
      const auto& requery = std::get<ast::Statement::Query>(reread->statement.value);
      EXPECT_EQ(std::get<ast::ProjectionItems::Explicit>(requery.first.final_part.return_clause->items.value)
                    .items.at(0)
                    .expr,
                expr);
      if (::testing::Test::HasFailure() && ++failures > 5) return;
    }
  }
}

// A run that grows a list past the query's memory budget stops at the
// step where the nested form stops, with its error; under an ample budget
// it answers the same list.
TEST(OperatorRuns, ListsGrownPastTheBudgetStopWhereTheNestedFormStops) {
  core::graph::GraphStore graph;
  std::string flat = "[0]";
  std::string nested = std::string(60, '(') + "[0]";
  for (int i = 0; i < 60; ++i) {
    const std::string term =
        i % 2 == 0 ? " + range(1, 1000)" : fmt::format(" + [['{}']]", std::string(200, 'x'));
    flat += term;
    nested += term + ")";
  }
  const std::string query = "RETURN size({}) AS n";
  const ValueMap params;
  for (const uint64_t budget : {uint64_t{128} << 10, uint64_t{512} << 10, uint64_t{256} << 20}) {
    SCOPED_TRACE(budget);
    frame::set_query_memory_budget(budget);
    const std::string flat_outcome = outcome(graph, fmt::format(fmt::runtime(query), flat), params);
    frame::set_query_memory_budget(budget);
    EXPECT_EQ(flat_outcome, outcome(graph, fmt::format(fmt::runtime(query), nested), params));
    if (budget < (uint64_t{2} << 20)) {
      EXPECT_NE(flat_outcome.find("error"), std::string::npos) << flat_outcome;
    } else {
      EXPECT_NE(flat_outcome.find(std::to_string(1 + 30 * 1000 + 30)), std::string::npos) << flat_outcome;
    }
  }
  frame::set_query_memory_budget(0);
}

// Aggregates inside a long run group and name their columns as in the
// nested form.
TEST(OperatorRuns, AggregatesInsideLongRuns) {
  core::graph::GraphStore graph;
  ASSERT_TRUE(executor::run_query(graph, "UNWIND range(1, 6) AS i CREATE (:N {g: i % 2, i: i})", {}));
  std::string flat = "n.g";
  std::string nested = std::string(40, '(') + "n.g";
  for (int i = 0; i < 40; ++i) {
    const char* term = i % 3 == 0 ? " + count(*)" : i % 3 == 1 ? " - sum(n.i)" : " + n.g";
    flat += term;
    nested += std::string(term) + ")";
  }
  const ValueMap params;
  const std::string query = "MATCH (n:N) RETURN n.g AS g, {} AS v ORDER BY g";
  const std::string flat_outcome = outcome(graph, fmt::format(fmt::runtime(query), flat), params);
  EXPECT_EQ(flat_outcome, outcome(graph, fmt::format(fmt::runtime(query), nested), params));
  EXPECT_EQ(flat_outcome.find("error"), std::string::npos) << flat_outcome;
}

// A projected expression found as the leading part of a long run in a sort
// key after an aggregation is replaced as in the nested form.
TEST(OperatorRuns, ProjectedLeadingPartsInsideLongRuns) {
  core::graph::GraphStore graph;
  const ValueMap params;
  for (const char* projected : {"x + 1", "x + 1 - 2 * x"}) {
    SCOPED_TRACE(projected);
    std::string flat = projected;
    std::string nested = fmt::format("({})", projected);
    for (int i = 0; i < 20; ++i) {
      flat += " + 0";
      nested = "(" + nested + " + 0)";
    }
    const std::string query = "UNWIND [3, 1, 2] AS x RETURN {} AS s, count(*) AS c ORDER BY {}";
    const std::string flat_outcome =
        outcome(graph, fmt::format(fmt::runtime(query), projected, flat), params);
    EXPECT_EQ(flat_outcome, outcome(graph, fmt::format(fmt::runtime(query), projected, nested), params));
    EXPECT_EQ(flat_outcome.find("error"), std::string::npos) << flat_outcome;
  }
}

// A run costs one level above its tallest operand however long it is: a
// short run nests one level per operator, but never past the bound.
TEST(OperatorRuns, DepthIsTheTallestOperandPlusOne) {
  // A property chain is one level per key: the tallest operand that parses
  // alone, and one level less.
  auto keys = [](int n) {
    std::string out = "x";
    for (int i = 0; i < n; ++i) out += ".k";
    return out;
  };
  int tallest = 0;
  while (tallest < 1000 && parser::parse("WITH {} AS x RETURN " + keys(tallest + 1))) ++tallest;
  ASSERT_GT(tallest, 100);
  for (const char* op : {" + ", " * ", " XOR ", " ^ "}) {
    SCOPED_TRACE(op);
    for (int terms : {2, 3, 17, 18, 10000}) {
      std::string rest;
      for (int i = 1; i < terms; ++i) rest += std::string(op) + "x";
      auto parsed = parser::parse("WITH {} AS x RETURN " + keys(tallest - 1) + rest);
      EXPECT_TRUE(parsed) << terms << ": " << (parsed ? "" : parsed.error().message());
      EXPECT_TRUE(parser::parse("WITH {} AS x RETURN " + rest.substr(std::string(op).size()) + op +
                                keys(tallest - 1)))
          << terms;
      // An operand one level taller leaves no room for the run.
      EXPECT_FALSE(parser::parse("WITH {} AS x RETURN " + keys(tallest) + rest)) << terms;
    }
  }
}

}  // namespace
}  // namespace cypher::tests::operator_runs_test
