#include <gtest/gtest.h>

#include <deque>

#include "cypher/tests/scenario/gherkin.h"
#include "cypher/tests/scenario/scenario_runner.h"
#include "cypher/tests/scenario/tck_value.h"

namespace cypher::scenario {
namespace {

TEST(Gherkin, ScenariosOutlinesDocStringsAndTables) {
  auto feature = parse_feature(R"(# a comment
Feature: Sample

  Background:
    Given an empty graph

  @tag
  Scenario: One
    When executing query:
      """
      RETURN 1 AS x,
        'a|b' AS y
      """
    Then the result should be, in any order:
      | x | y       |
      | 1 | 'a\|b'  |

  Scenario Outline: Two <n>
    When executing query:
      """
      RETURN <n> AS x
      """
    Then the result should be, in order:
      | x   |
      | <n> |

    Examples:
      | n |
      | 1 |
      | 2 |
)");
  ASSERT_TRUE(feature.has_value()) << feature.error();
  EXPECT_EQ(feature->name, "Sample");
  ASSERT_EQ(feature->scenarios.size(), 3u);
  const Scenario& one = feature->scenarios[0];
  EXPECT_EQ(one.tags, std::vector<std::string>{"@tag"});
  ASSERT_EQ(one.steps.size(), 3u);  // the background's step first
  EXPECT_EQ(one.steps[0].text, "an empty graph");
  EXPECT_EQ(one.steps[1].doc_string, "RETURN 1 AS x,\n  'a|b' AS y");
  EXPECT_EQ(one.steps[2].table[1], (std::vector<std::string>{"1", "'a|b'"}));
  EXPECT_EQ(feature->scenarios[2].name, "Two 2 [example 2]");
  EXPECT_EQ(feature->scenarios[2].steps[1].doc_string, "RETURN 2 AS x");
  EXPECT_EQ(feature->scenarios[2].steps[2].table[1][0], "2");

  for (std::string_view bad :
       {"Feature: x\n  Scenario: s\n    When executing query:\n      \"\"\"\n      RETURN 1\n",
        "Feature: x\n  | a |\n", "Feature: x\n  Given a step outside\n"})
    EXPECT_FALSE(parse_feature(bad).has_value()) << bad;
}

TEST(TckValue, CanonicalTexts) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"null", "null"},
      {"true", "true"},
      {"-12", "-12"},
      {"1.0", "1.0"},
      {"1e10", "10000000000.0"},
      {".5", "0.5"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"'it\\'s'", "'it\\'s'"},
      {"[1, 'a', [null]]", "[1, 'a', [null]]"},
      {"{b: 1, a: {c: 2}}", "{a: {c: 2}, b: 1}"},
      {"(:B:A {name: 'x', age: 3})", "(:A:B {age: 3, name: 'x'})"},
      {"(n)", "()"},
      {"[:T {k: 1}]", "[:T {k: 1}]"},
      {"[r:T]", "[:T]"},
      {"<(:A)-[:T]->(:B)<-[:U]-()>", "<(:A)-[:T]->(:B)<-[:U]-()>"},
  };
  for (const auto& [in, out] : cases) {
    auto v = parse_tck_value(in);
    ASSERT_TRUE(v.has_value()) << in << ": " << v.error();
    EXPECT_EQ(canonical_text(*v, false), out) << in;
  }
  auto list = parse_tck_value("[3, [2, 1], 1]");
  EXPECT_EQ(canonical_text(*list, true), "[1, 3, [1, 2]]");
  for (std::string_view bad : {"[1, 2", "'open", "(:A", "{a 1}", "1 2", "<(:A)-[:T]-(:B)>"})
    EXPECT_FALSE(parse_tck_value(bad).has_value()) << bad;
}

TEST(TckValue, ResultsAndCellsMeetInOneText) {
  CypherNode node{core::NodeId{4}, {"Person", "Admin"}, core::PropertyMap({{"name", "ann"}, {"age", 30}})};
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(node)), false), "(:Admin:Person {age: 30, name: 'ann'})");
  CypherPath path;
  path.nodes = {CypherValue(CypherNode{core::NodeId{1}, {"A"}, {}}),
                CypherValue(CypherNode{core::NodeId{2}, {}, {}})};
  path.edges = {CypherValue(CypherEdge{core::EdgeId{9}, "T", core::NodeId{2}, core::NodeId{1}, {}})};
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(path)), false), "<(:A)<-[:T]-()>");
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(1.0)), false), "1.0");
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(int64_t{1})), false), "1");
  EXPECT_EQ(canonical_text(from_stored(core::PropertyValue("__cypher_date:2024-01-02")), false),
            "'2024-01-02'");
  auto param = to_cypher(*parse_tck_value("{a: [1, 2.5, 'x'], b: null}"));
  ASSERT_TRUE(param.has_value());
  EXPECT_EQ(param->fmt_debug(), R"(Map({"a": List([Integer(1), Float(2.5), String("x")]), "b": Null}))");
  EXPECT_FALSE(to_cypher(*parse_tck_value("(:A)")).has_value());
}

// An engine that answers from a script of outcomes.
class ScriptedEngine final : public Engine {
 public:
  std::deque<QueryOutcome> outcomes;
  std::vector<std::string> queries;
  GraphState current;
  GraphState next;

  void reset() override {}
  QueryOutcome execute(std::string_view query, const CypherMap&) override {
    queries.emplace_back(query);
    current = next;
    QueryOutcome o = std::move(outcomes.front());
    outcomes.pop_front();
    return o;
  }
  GraphState state() override { return current; }
};

QueryOutcome rows(std::vector<std::string> columns, std::vector<std::vector<CypherValue>> rows) {
  QueryOutcome o;
  o.columns = std::move(columns);
  o.rows = std::move(rows);
  return o;
}

Verdict run(ScriptedEngine& engine, std::string_view steps, std::string* reason = nullptr) {
  auto feature = parse_feature(std::string("Feature: f\n  Scenario: s\n") + std::string(steps));
  EXPECT_TRUE(feature.has_value()) << feature.error();
  ScenarioResult r = run_scenario(engine, feature->scenarios.at(0), RunnerOptions{});
  if (reason != nullptr) *reason = r.reason;
  return r.verdict;
}

constexpr std::string_view kQuery = "    When executing query:\n      \"\"\"\n      RETURN 1\n      \"\"\"\n";

TEST(ScenarioRunner, ComparesRowsInAnyOrderOrInOrder) {
  const std::string any = std::string(kQuery) +
                          "    Then the result should be, in any order:\n      | a | b |\n      | 2 | 'y' |\n"
                          "      | 1 | 'x' |\n";
  const std::string ordered = std::string(kQuery) +
                              "    Then the result should be, in order:\n      | b | a |\n      | 'y' | 2 |\n"
                              "      | 'x' | 1 |\n";
  ScriptedEngine e;
  auto answer = [] {
    return rows({"a", "b"},
                {{CypherValue(int64_t{1}), CypherValue("x")}, {CypherValue(int64_t{2}), CypherValue("y")}});
  };
  e.outcomes = {answer(), answer()};
  EXPECT_EQ(run(e, any), Verdict::Passed);
  std::string reason;
  EXPECT_EQ(run(e, ordered, &reason), Verdict::Failed);
  EXPECT_NE(reason.find("rows differ"), std::string::npos) << reason;

  // Columns are matched by name; a float never equals an integer.
  e.outcomes = {
      rows({"a", "b"}, {{CypherValue(2.0), CypherValue("y")}, {CypherValue(int64_t{1}), CypherValue("x")}})};
  EXPECT_EQ(run(e, any), Verdict::Failed);
  e.outcomes = {rows({"a", "c"}, {})};
  EXPECT_EQ(run(e, any, &reason), Verdict::Failed);
  EXPECT_NE(reason.find("no column 'b'"), std::string::npos) << reason;
}

TEST(ScenarioRunner, ListsIgnoringElementOrderAndEmptyResults) {
  ScriptedEngine e;
  CypherList l = {CypherValue(int64_t{2}), CypherValue(int64_t{1})};
  e.outcomes = {rows({"l"}, {{CypherValue(l)}}), rows({"l"}, {{CypherValue(l)}}), rows({"x"}, {})};
  EXPECT_EQ(run(e, std::string(kQuery) +
                       "    Then the result should be, in any order (ignoring element order for lists):\n"
                       "      | l |\n      | [1, 2] |\n"),
            Verdict::Passed);
  EXPECT_EQ(run(e, std::string(kQuery) +
                       "    Then the result should be, in any order:\n      | l |\n      | [1, 2] |\n"),
            Verdict::Failed);
  EXPECT_EQ(run(e, std::string(kQuery) + "    Then the result should be empty\n"), Verdict::Passed);
}

TEST(ScenarioRunner, ErrorsByClassAndPhase) {
  const std::string expect_compile =
      std::string(kQuery) + "    Then a SyntaxError should be raised at compile time: X\n";
  const std::string expect_runtime =
      std::string(kQuery) + "    Then a TypeError should be raised at runtime: X\n";
  auto error = [](QueryError e, bool compile) {
    QueryOutcome o;
    o.error = std::move(e);
    o.failed_at_compile_time = compile;
    return o;
  };
  ScriptedEngine e;
  e.outcomes = {error(QueryError::syntax("bad", 3), true)};
  EXPECT_EQ(run(e, expect_compile), Verdict::Passed);
  e.outcomes = {error(QueryError::syntax("bad", 3), false)};
  EXPECT_EQ(run(e, expect_compile), Verdict::Failed);
  // The semantic checks speak in syntax-error texts but are of kind Semantic.
  e.outcomes = {error(QueryError::syntax("undefined", 0).with_kind(QueryError::Kind::Semantic), true)};
  EXPECT_EQ(run(e, expect_compile), Verdict::Failed);
  e.outcomes = {error(QueryError::type("no"), false)};
  EXPECT_EQ(run(e, expect_runtime), Verdict::Passed);
  e.outcomes = {rows({"x"}, {})};
  EXPECT_EQ(run(e, expect_runtime), Verdict::Failed);
}

TEST(ScenarioRunner, SideEffectsAreTheDifferenceOfTwoStates) {
  ScriptedEngine e;
  e.next.nodes = {1, 2};
  e.next.labels = {"A"};
  e.next.properties = {"n1.k=1"};
  e.outcomes = {rows({}, {})};
  EXPECT_EQ(run(e, std::string(kQuery) +
                       "    Then the result should be empty\n    And the side effects should be:\n"
                       "      | +nodes | 2 |\n      | +labels | 1 |\n      | +properties | 1 |\n"),
            Verdict::Passed);
  e.current = {};
  e.outcomes = {rows({}, {})};
  std::string reason;
  EXPECT_EQ(
      run(e, std::string(kQuery) + "    Then the result should be empty\n    And no side effects\n", &reason),
      Verdict::Failed);
  EXPECT_NE(reason.find("+nodes=2"), std::string::npos) << reason;

  GraphState before{{1, 2}, {7}, {"A", "B"}, {"n1.k=1", "n2.k=2"}};
  GraphState after{{2, 3}, {}, {"B"}, {"n2.k=3"}};
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"+nodes", 1},  {"-nodes", 1},  {"+relationships", 0}, {"-relationships", 1},
      {"+labels", 0}, {"-labels", 1}, {"+properties", 1},    {"-properties", 2}};
  EXPECT_EQ(side_effects(before, after), expected);
}

TEST(ScenarioRunner, UnknownStepsSkipTheScenario) {
  ScriptedEngine e;
  std::string reason;
  EXPECT_EQ(run(e, "    Given a graph with a unicorn\n", &reason), Verdict::Skipped);
  EXPECT_NE(reason.find("unsupported step"), std::string::npos);
}

}  // namespace
}  // namespace cypher::scenario
