/*
 * Tests the parts the scenario runner is built from, then the runner itself. The feature parser,
 * value notation, error rules, expectation list, procedure signatures and side effect counts are
 * called directly with small texts. Runner tests go through run(), which wraps a few steps into a
 * one-scenario feature and plays it against a ScriptedEngine. That engine ignores the query text
 * and hands out prepared outcomes in order, so a test must queue one outcome for each query its
 * steps execute.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cypher/semantic/semantic_error.h"
#include "cypher/tests/scenario/error_details.h"
#include "cypher/tests/scenario/expectations.h"
#include "cypher/tests/scenario/gherkin.h"
#include "cypher/tests/scenario/scenario_runner.h"
#include "cypher/tests/scenario/tck_value.h"

namespace cypher::scenario::tests::scenario_runner_test {
namespace {

// One feature text covers a comment, a background, a tag, a doc string, tables and an outline, so
// that their effects on each other show as well.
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
  // One plain scenario plus one for each of the two example rows of the outline.
  ASSERT_EQ(feature->scenarios.size(), 3u);
  const Scenario& one = feature->scenarios[0];
  EXPECT_EQ(one.tags, std::vector<std::string>{"@tag"});
  ASSERT_EQ(one.steps.size(), 3u);  // the background's step first
  EXPECT_EQ(one.steps[0].text, "an empty graph");
  // The indentation shared with the quotes is stripped, while the two further blanks of the second
  // line stay, and there is no trailing newline.
  EXPECT_EQ(one.steps[1].doc_string, "RETURN 1 AS x,\n  'a|b' AS y");
  // Row 0 of a table is its header. The escaped pipe belongs to the cell and arrives without its
  // backslash instead of splitting the row.
  EXPECT_EQ(one.steps[2].table[1], (std::vector<std::string>{"1", "'a|b'"}));
  // Index 2 is the second example row. Its value replaces <n> in the name, the doc string and the
  // table alike, and the suffix keeps the names of examples apart.
  EXPECT_EQ(feature->scenarios[2].name, "Two 2 [example 2]");
  EXPECT_EQ(feature->scenarios[2].steps[1].doc_string, "RETURN 2 AS x");
  EXPECT_EQ(feature->scenarios[2].steps[2].table[1][0], "2");

  // In turn: a doc string that is never closed, a table row with no step to belong to, and a step
  // outside any scenario.
  for (std::string_view bad :
       {"Feature: x\n  Scenario: s\n    When executing query:\n      \"\"\"\n      RETURN 1\n",
        "Feature: x\n  | a |\n", "Feature: x\n  Given a step outside\n"})
    EXPECT_FALSE(parse_feature(bad).has_value()) << bad;
}

// Parses each notation and checks the text it is written back as. Pairs whose sides differ show
// what is normalised: number forms, key and label order, and dropped variable names.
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
  // With list order ignored, the inner list is sorted first and the outer one then by text; digits
  // sort before '[', so the nested list comes last.
  auto list = parse_tck_value("[3, [2, 1], 1]");
  EXPECT_EQ(canonical_text(*list, true), "[1, 3, [1, 2]]");
  // One mistake each: an unclosed list, string and node, a missing colon, a second value, and a
  // relationship without a direction.
  for (std::string_view bad : {"[1, 2", "'open", "(:A", "{a 1}", "1 2", "<(:A)-[:T]-(:B)>"})
    EXPECT_FALSE(parse_tck_value(bad).has_value()) << bad;
}

// Builds values as an engine would return them and checks that they get the text a table cell
// would get.
TEST(TckValue, ResultsAndCellsMeetInOneText) {
  // Labels and properties are given in an order that differs from the canonical one, so the check
  // fails if either is not sorted.
  CypherNode node{core::NodeId{4}, {"Person", "Admin"}, core::PropertyMap({{"name", "ann"}, {"age", 30}})};
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(node)), false), "(:Admin:Person {age: 30, name: 'ann'})");
  CypherPath path;
  path.nodes = {CypherValue(CypherNode{core::NodeId{1}, {"A"}, {}}),
                CypherValue(CypherNode{core::NodeId{2}, {}, {}})};
  // The edge's source is node 2 while the path starts at node 1, so the step is walked against its
  // direction and must show as "<-".
  path.edges = {CypherValue(CypherEdge{core::EdgeId{9}, "T", core::NodeId{2}, core::NodeId{1}, {}})};
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(path)), false), "<(:A)<-[:T]-()>");
  // A whole float keeps its ".0", which separates it from the integer checked next.
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(1.0)), false), "1.0");
  EXPECT_EQ(canonical_text(from_cypher(CypherValue(int64_t{1})), false), "1");
  EXPECT_EQ(canonical_text(from_stored(core::PropertyValue("__cypher_date:2024-01-02")), false),
            "'2024-01-02'");
  auto param = to_cypher(*parse_tck_value("{a: [1, 2.5, 'x'], b: null}"));
  ASSERT_TRUE(param.has_value());
  // Integer and float stay distinct on the way into a parameter, and a null entry of a map is
  // kept.
  EXPECT_EQ(param->fmt_debug(), R"(Map({"a": List([Integer(1), Float(2.5), String("x")]), "b": Null}))");
  EXPECT_FALSE(to_cypher(*parse_tck_value("(:A)")).has_value());
}

// An engine that answers from a script of outcomes.
class ScriptedEngine final : public Engine {
 public:
  // The front answers the next query. It must not be empty when a query runs, as front() on an
  // empty deque is undefined.
  std::deque<QueryOutcome> outcomes;
  std::vector<std::string> queries;
  // What state() reports. It outlives a run, so a test that uses the engine again has to set it
  // back itself.
  GraphState current;
  // The graph as it is after a query. Set before the run, it lets the runner see one state before
  // the query and another after it.
  GraphState next;

  // Does nothing, so outcomes and states prepared by a test survive a reset.
  void reset() override {}
  QueryOutcome execute(std::string_view query, const CypherMap&) override {
    queries.emplace_back(query);
    // Copied and not moved, so a further query leaves the same state behind.
    current = next;
    QueryOutcome o = std::move(outcomes.front());
    outcomes.pop_front();
    return o;
  }
  GraphState state() override { return current; }
};

// A successful outcome: the error keeps its default. Each inner vector is one row, with its values
// in the order of columns.
QueryOutcome rows(std::vector<std::string> columns, std::vector<std::vector<CypherValue>> rows) {
  QueryOutcome o;
  o.columns = std::move(columns);
  o.rows = std::move(rows);
  return o;
}

// Plays the steps as the single scenario of a feature. The steps must bring their own indentation
// and line ends. The reason is copied out only when the caller asks for it.
Verdict run(ScriptedEngine& engine, std::string_view steps, std::string* reason = nullptr) {
  auto feature = parse_feature(std::string("Feature: f\n  Scenario: s\n") + std::string(steps));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be used
  // in a function returning a Verdict.
  EXPECT_TRUE(feature.has_value()) << feature.error();
  ScenarioResult r = run_scenario(engine, feature->scenarios.at(0), RunnerOptions{});
  if (reason != nullptr) *reason = r.reason;
  return r.verdict;
}

// The step shared by most runner tests. The query itself is irrelevant, since ScriptedEngine
// answers from its queue.
constexpr std::string_view kQuery = "    When executing query:\n      \"\"\"\n      RETURN 1\n      \"\"\"\n";

TEST(ScenarioRunner, ComparesRowsInAnyOrderOrInOrder) {
  // Lists the rows in the opposite order to the engine's answer, so this passes only if order is
  // ignored.
  const std::string any = std::string(kQuery) +
                          "    Then the result should be, in any order:\n      | a | b |\n      | 2 | 'y' |\n"
                          "      | 1 | 'x' |\n";
  // Has the rows reversed too, and the columns swapped: its failure must come from the row order,
  // as the reason checked below confirms.
  const std::string ordered = std::string(kQuery) +
                              "    Then the result should be, in order:\n      | b | a |\n      | 'y' | 2 |\n"
                              "      | 'x' | 1 |\n";
  ScriptedEngine e;
  // Builds a new outcome for each use; the engine hands out its copy by moving it.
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
  // There are no rows at all, yet the missing column is what gets reported.
  e.outcomes = {rows({"a", "c"}, {})};
  EXPECT_EQ(run(e, any, &reason), Verdict::Failed);
  EXPECT_NE(reason.find("no column 'b'"), std::string::npos) << reason;
}

TEST(ScenarioRunner, ListsIgnoringElementOrderAndEmptyResults) {
  ScriptedEngine e;
  CypherList l = {CypherValue(int64_t{2}), CypherValue(int64_t{1})};
  // One outcome for each of the three runs below, in that order.
  e.outcomes = {rows({"l"}, {{CypherValue(l)}}), rows({"l"}, {{CypherValue(l)}}), rows({"x"}, {})};
  // The engine returns [2, 1] and the cell says [1, 2], so the verdict depends on the step's
  // wording alone: this form passes, the plain one below fails on the same answer.
  EXPECT_EQ(run(e, std::string(kQuery) +
                       "    Then the result should be, in any order (ignoring element order for lists):\n"
                       "      | l |\n      | [1, 2] |\n"),
            Verdict::Passed);
  EXPECT_EQ(run(e, std::string(kQuery) +
                       "    Then the result should be, in any order:\n      | l |\n      | [1, 2] |\n"),
            Verdict::Failed);
  EXPECT_EQ(run(e, std::string(kQuery) + "    Then the result should be empty\n"), Verdict::Passed);
}

// Goes through the three things an error step demands, namely the class, the phase and the detail,
// each both met and missed.
TEST(ScenarioRunner, ErrorsByClassPhaseAndDetail) {
  auto expect = [](std::string_view then) {
    return std::string(kQuery) + "    Then " + std::string(then) + "\n";
  };
  // The second argument sets the phase, independently of the error, so one error can be tried in
  // both phases.
  auto error = [](QueryError e, bool compile) {
    QueryOutcome o;
    o.error = std::move(e);
    o.failed_at_compile_time = compile;
    return o;
  };
  // Built from a message alone; the detail UndefinedVariable has to be derived from that text.
  const QueryError undefined = semantic::semantic_error("Variable `x` not defined");
  struct Case {
    std::string_view then;
    QueryError error;
    bool compile;
    Verdict want;
    std::string_view reason;  // a part of the failure's reason
  };
  const Case cases[] = {
      {"a SyntaxError should be raised at compile time: UnexpectedSyntax", QueryError::syntax("bad", 3), true,
       Verdict::Passed, ""},
      {"a SyntaxError should be raised at compile time: UnexpectedSyntax", QueryError::syntax("bad", 3),
       false, Verdict::Failed, "it came at run time"},
      // The semantic checks are named SyntaxError by the suite, and by
      // their own kind name in this project's files; the detail decides.
      {"a SyntaxError should be raised at compile time: UndefinedVariable", undefined, true, Verdict::Passed,
       ""},
      {"a SemanticError should be raised at compile time: UndefinedVariable", undefined, true,
       Verdict::Passed, ""},
      {"a SyntaxError should be raised at compile time: VariableTypeConflict", undefined, true,
       Verdict::Failed, "expected the detail VariableTypeConflict, got UndefinedVariable"},
      {"a SyntaxError should be raised at compile time: *", undefined, true, Verdict::Passed, ""},
      {"a TypeError should be raised at compile time: UndefinedVariable", undefined, true, Verdict::Failed,
       "expected a TypeError, got a SyntaxError"},
      // A refused character outside ASCII is an invalid Unicode character,
      // an ASCII one unexpected syntax.
      {"a SyntaxError should be raised at compile time: InvalidUnicodeCharacter",
       QueryError::syntax("unexpected character '\u2014'", 10), true, Verdict::Passed, ""},
      {"a SyntaxError should be raised at compile time: InvalidUnicodeCharacter",
       QueryError::syntax("unexpected character '#'", 10), true, Verdict::Failed, "got UnexpectedSyntax"},
      {"a SyntaxError should be raised at compile time: UnexpectedSyntax",
       QueryError::syntax("unexpected character '\u00b4'", 10), true, Verdict::Failed,
       "got InvalidUnicodeCharacter"},
      // An error no rule names passes only a "*" detail.
      {"a TypeError should be raised at runtime: *", QueryError::type("no"), false, Verdict::Passed, ""},
      {"a TypeError should be raised at runtime: InvalidArgumentType", QueryError::type("no"), false,
       Verdict::Failed, "got none"},
      {"a TypeError should be raised at runtime: InvalidArgumentType",
       QueryError::type("cannot add STRING and INTEGER"), false, Verdict::Passed, ""},
      {"a TypeError should be raised at runtime: InvalidArgumentType",
       QueryError::type("cannot add STRING and INTEGER"), true, Verdict::Failed, "it came at compile time"},
  };
  for (const Case& c : cases) {
    // A new engine for each case, so no outcome is left over from the one before.
    ScriptedEngine e;
    e.outcomes = {error(c.error, c.compile)};
    std::string reason;
    EXPECT_EQ(run(e, expect(c.then), &reason), c.want) << c.then << " / " << c.error.message();
    // An empty reason is found in any string, so passing cases assert nothing here.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // A query that succeeds must fail a step that expects an error, even with the "*" detail.
  ScriptedEngine e;
  e.outcomes = {rows({"x"}, {})};
  EXPECT_EQ(run(e, expect("a TypeError should be raised at runtime: *")), Verdict::Failed);
}

// Every rule of the table is the first to match a message written from its
// own pattern, so no rule hides a later one.
TEST(ErrorDetails, EachRuleIsReachable) {
  for (const ErrorDetailRule& rule : error_detail_rules()) {
    std::string message(rule.pattern);
    // Fills each hole with "x" to turn the pattern into a message. The replacement holds no
    // braces, so the search runs out of holes and the loop ends.
    for (size_t at = message.find("{}"); at != std::string::npos; at = message.find("{}"))
      message.replace(at, 2, "x");
    // The text around the message checks that a pattern may match in the middle. The rule's own
    // kind is set because classification takes it into account along with the message.
    const ErrorClassAndDetail got =
        classify_error(semantic::semantic_error("… " + message + " …").with_kind(rule.kind));
    EXPECT_EQ(got.detail, rule.detail) << rule.pattern;
    EXPECT_EQ(got.error_class, rule.error_class) << rule.pattern;
  }
  // A message no rule matches still gets a class, but an empty detail.
  const ErrorClassAndDetail unnamed = classify_error(QueryError::runtime("something else"));
  EXPECT_EQ(unnamed.error_class, "ExecutionFailed");
  EXPECT_EQ(unnamed.detail, "");
}

// A "{}" matches any stretch of text, and the pieces between holes must occur in order: "a{}c"
// fits "abc", "c{}a" does not. An empty pattern fits everything.
TEST(ErrorDetails, PatternsMatchAnywhereWithHoles) {
  struct Case {
    std::string_view text, pattern;
    bool want;
  } cases[] = {
      {"Variable `p` already declared as Path, cannot use as Node", "already declared as {}, cannot use as",
       true},
      {"Variable `p` already declared as Node, cannot use as Path",
       "already declared as {}, cannot use as Path", true},
      {"Variable `p` already declared as Path, cannot use as Node",
       "already declared as {}, cannot use as Path", false},
      {"abc", "", true},
      {"abc", "{}", true},
      {"abc", "a{}c", true},
      {"abc", "c{}a", false},
      {"", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches_reason(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
}

// Each line holds a key, a kind and a reason that runs to the end of the line. The sample also has
// a comment, an empty line, doubled blanks and a carriage return, none of which may end up in the
// result.
TEST(Expectations, KeysKindsAndReasons) {
  auto parsed = parse_expectations(
      "# comment\n\nclauses/a/A.feature:12 by-design answered otherwise, see behaviours\n"
      "clauses/a/A.feature:30#2  not-in-scope  needs a thing\r\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  // An entry without "#n" is stored under example 0; "#2" names the second example of an outline.
  EXPECT_EQ(parsed->at(scenario_key("clauses/a/A.feature", 12, 0)).kind, "by-design");
  EXPECT_EQ(parsed->at(scenario_key("clauses/a/A.feature", 12, 0)).reason,
            "answered otherwise, see behaviours");
  EXPECT_EQ(parsed->at(scenario_key("clauses/a/A.feature", 30, 2)).reason, "needs a thing");
  // In turn: an unknown kind, a missing reason, a key without a line number, and the same key
  // given twice.
  for (std::string_view bad : {"A.feature:1 feature reason\n", "A.feature:1 bug\n",
                               "A.feature by-design why\n", "A.feature:1 bug x\nA.feature:1 by-design y\n"})
    EXPECT_FALSE(parse_expectations(bad).has_value()) << bad;
}

TEST(ScenarioRunner, ProcedureSteps) {
  // The table's first row names the columns, inputs before outputs, and each later row pairs input
  // values with the outputs to return for them.
  auto sig = parse_procedure_step(
      "there exists a procedure test.my.proc(in :: INTEGER?) :: (a :: INTEGER?, b :: STRING?) :",
      {{"in", "a", "b"}, {"1", "2", "'x'"}, {"null", "3", "null"}});
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(sig->name, "test.my.proc");
  ASSERT_EQ(sig->args.size(), 1u);
  EXPECT_EQ(sig->args[0].type, procedure::ArgType::Integer);
  EXPECT_EQ(sig->output_names(), (std::vector<std::string>{"a", "b"}));
  // Three table rows less the header. Cells use the value notation, so 'x' arrives as a string
  // without quotes and null as a null value.
  ASSERT_EQ(sig->rows.size(), 2u);
  EXPECT_EQ(sig->rows[0].at("b").as_string(), "x");
  EXPECT_TRUE(sig->rows[1].at("in").is_null());

  // A procedure with neither inputs nor outputs comes with a table of one empty cell, which must
  // not count as a column or a row.
  auto nothing = parse_procedure_step("there exists a procedure test.doNothing() :: ():", {{""}});
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(nothing->args.empty() && nothing->outputs.empty() && nothing->rows.empty());

  // Refused are an argument type that is not supported, an argument without a type, and a row with
  // more cells than the header.
  EXPECT_FALSE(parse_procedure_step("there exists a procedure p(x :: MAP?) :: ():", {}).has_value());
  EXPECT_FALSE(parse_procedure_step("there exists a procedure p(x) :: ():", {}).has_value());
  EXPECT_FALSE(parse_procedure_step("there exists a procedure p() :: (o :: INTEGER?):", {{"o"}, {"1", "2"}})
                   .has_value());

  // An engine that cannot declare one skips the scenario.
  ScriptedEngine e;
  std::string reason;
  // No outcome is queued, as these steps contain no query to run.
  EXPECT_EQ(
      run(e, "    Given an empty graph\n    And there exists a procedure test.doNothing() :: ():\n      |\n",
          &reason),
      Verdict::Skipped);
  EXPECT_NE(reason.find("cannot declare procedures"), std::string::npos) << reason;
}

TEST(ScenarioRunner, SideEffectsAreTheDifferenceOfTwoStates) {
  ScriptedEngine e;
  // Becomes the current state when the query runs, so the runner sees a change from an empty graph
  // to this one. Each property string holds owner, key and value together.
  e.next.nodes = {1, 2};
  e.next.labels = {"A"};
  e.next.properties = {"n1.k=1"};
  e.outcomes = {rows({}, {})};
  EXPECT_EQ(run(e, std::string(kQuery) +
                       "    Then the result should be empty\n    And the side effects should be:\n"
                       "      | +nodes | 2 |\n      | +labels | 1 |\n      | +properties | 1 |\n"),
            Verdict::Passed);
  // The first run left the state equal to next, and a second query would then change nothing.
  // Emptying it makes the same effects appear again, so that "no side effects" has something to
  // fail on.
  e.current = {};
  e.outcomes = {rows({}, {})};
  std::string reason;
  EXPECT_EQ(
      run(e, std::string(kQuery) + "    Then the result should be empty\n    And no side effects\n", &reason),
      Verdict::Failed);
  EXPECT_NE(reason.find("+nodes=2"), std::string::npos) << reason;

  // Node 3 is new and node 1 gone; relationship 7 and label A are gone. Changing n2.k from 2 to 3
  // removes one property string and adds another, so with n1.k lost the count is one added and two
  // removed.
  GraphState before{{1, 2}, {7}, {"A", "B"}, {"n1.k=1", "n2.k=2"}};
  GraphState after{{2, 3}, {}, {"B"}, {"n2.k=3"}};
  // Counts of zero are listed too, and the order is fixed, as the vectors are compared element by
  // element.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"+nodes", 1},  {"-nodes", 1},  {"+relationships", 0}, {"-relationships", 1},
      {"+labels", 0}, {"-labels", 1}, {"+properties", 1},    {"-properties", 2}};
  EXPECT_EQ(side_effects(before, after), expected);
}

// A step the runner does not know gives Skipped and not Failed, so a gap in the runner is not
// counted against the engine.
TEST(ScenarioRunner, UnknownStepsSkipTheScenario) {
  ScriptedEngine e;
  std::string reason;
  EXPECT_EQ(run(e, "    Given a graph with a unicorn\n", &reason), Verdict::Skipped);
  EXPECT_NE(reason.find("unsupported step"), std::string::npos);
}

}  // namespace
}  // namespace cypher::scenario::tests::scenario_runner_test
