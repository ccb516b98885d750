#include "cypher/row_interpreter/run_plan_rows.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cypher/executor/value_text.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/row_interpreter/pattern_rows.h"
#include "cypher/row_interpreter/tests/small_graph.h"
#include "cypher/semantic/analyze.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::row_interpreter::tests::run_plan_rows_test {
namespace {

using planner::LogicalPlan;
using planner::PlanBox;
using testing::SmallGraph;
using L = LogicalPlan;

// A row as text: its entries in name order, "{a: 1, b: "x"}".
std::string row_text(const ValueMap& row) {
  std::vector<std::string> names;
  for (const auto& [name, value] : row) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out = "{";
  for (const std::string& name : names) {
    if (out.size() > 1) out += ", ";
    out += name + ": " + executor::value_text(row.at(name));
  }
  return out + "}";
}

// All rows, in order, separated by " ".
std::string rows_text(const std::vector<ValueMap>& rows) {
  std::string out;
  for (const ValueMap& row : rows) out += (out.empty() ? "" : " ") + row_text(row);
  return out;
}

// Just the `column` of each row.
std::string column(const std::vector<ValueMap>& rows, const std::string& name) {
  std::string out;
  for (const ValueMap& row : rows) {
    auto it = row.find(name);
    out += (out.empty() ? "" : " ") +
           (it == row.end() ? std::string("<none>") : executor::value_text(it->second));
  }
  return out;
}

LogicalPlan plan_of(std::string_view text) {
  auto parsed = parser::parse(std::string(text));
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) return L(L::EmptyRow{});
  auto analysis = semantic::analyze(parsed->statement, {});
  EXPECT_TRUE(analysis.has_value()) << text << ": " << (analysis ? "" : analysis.error().message());
  if (!analysis) return L(L::EmptyRow{});
  auto plan = planner::plan_statement(parsed->statement, *analysis, planner::IndexCatalog{});
  EXPECT_TRUE(plan.has_value()) << text;
  return plan ? std::move(*plan) : L(L::EmptyRow{});
}

class RowInterpreterTest : public ::testing::Test {
 protected:
  QueryExpected<std::vector<ValueMap>> try_run(const LogicalPlan& plan, const ValueMap& outer = {}) {
    frame::QueryContextScope scope(context);
    return run_plan_rows(plan, outer, g.store);
  }
  std::vector<ValueMap> run(const LogicalPlan& plan, const ValueMap& outer = {}) {
    auto rows = try_run(plan, outer);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
    return rows ? std::move(*rows) : std::vector<ValueMap>{};
  }
  std::vector<ValueMap> run(std::string_view text, const ValueMap& outer = {}) {
    return run(plan_of(text), outer);
  }
  QueryError error_of(std::string_view text) {
    auto rows = try_run(plan_of(text));
    EXPECT_FALSE(rows.has_value()) << text;
    return rows ? QueryError::runtime("no error") : rows.error();
  }

  SmallGraph g;
  std::shared_ptr<frame::QueryContext> context = std::make_shared<frame::QueryContext>(ValueMap{});
};

TEST_F(RowInterpreterTest, RowsStartFromTheOuterRow) {
  ValueMap outer;
  outer.emplace("x", CypherValue(1));
  // EmptyRow copies the outer row; with no entries it is one empty row.
  EXPECT_EQ(rows_text(run(L(L::EmptyRow{}), outer)), "{x: 1}");
  EXPECT_EQ(rows_text(run(L(L::EmptyRow{}))), "{}");
  // A projection replaces the row by its columns.
  const ast::Expr x_plus_one = ast::Expr::BinaryOp{
      ast::Box<ast::Expr>(ast::Expr::Variable{"x"}), ast::BinaryOperator::Add,
      ast::Box<ast::Expr>(ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::Integer{1}}})};
  EXPECT_EQ(rows_text(run(L(L::Unwind{x_plus_one, "y", PlanBox(L(L::EmptyRow{}))}), outer)), "{x: 1, y: 2}");

  // Kinds not run here give nothing, without running their inputs (this
  // input would fail).
  L failing(
      L::Filter{ast::Expr(ast::Expr::FunctionCall{"nosuchfunction", false, {}}), PlanBox(L(L::EmptyRow{}))});
  EXPECT_FALSE(try_run(failing).has_value());
  EXPECT_TRUE(run(L(L::CreateNode{std::nullopt, {"A"}, std::nullopt, PlanBox(failing)})).empty());
  EXPECT_TRUE(run(L(L::Union{PlanBox(failing), PlanBox(failing), true})).empty());
  // A hash join runs here (OPTIONAL MATCH may plan one), so its failing input fails it.
  EXPECT_FALSE(try_run(L(L::HashJoin{PlanBox(failing), PlanBox(failing), {}, {}})).has_value());
}

TEST_F(RowInterpreterTest, FilterProjectionAndUnwind) {
  // Only null and false drop a row.
  EXPECT_EQ(column(run("UNWIND [0, '', [], null, false, true] AS x WITH x WHERE x RETURN x"), "x"),
            "0 \"\" [] true");
  // UNWIND: null and [] give nothing, a non-list one row.
  EXPECT_EQ(column(run("UNWIND null AS x RETURN x"), "x"), "");
  EXPECT_EQ(column(run("UNWIND [] AS x RETURN x"), "x"), "");
  EXPECT_EQ(column(run("UNWIND 5 AS x RETURN x"), "x"), "5");
  EXPECT_EQ(column(run("UNWIND [1, null] AS x RETURN x"), "x"), "1 null");
  // DISTINCT: 1 and 1.0 are one value; the first is kept.
  EXPECT_EQ(column(run("UNWIND [1, 1.0, 2] AS x RETURN DISTINCT x"), "x"), "1 2");

  // Plain variables: each column gets the variable's value, null when absent.
  const auto a = ast::Expr(ast::Expr::Variable{"a"});
  L both(L::Projection{{{a, std::nullopt, std::nullopt}, {a, std::string("b"), std::nullopt}},
                       false,
                       std::nullopt,
                       PlanBox(L(L::EmptyRow{}))});
  ValueMap outer;
  outer.emplace("a", CypherValue(7));
  EXPECT_EQ(rows_text(run(both, outer)), "{a: 7, b: 7}");
  EXPECT_EQ(rows_text(run(both)), "{a: null, b: null}");

  // The WHERE of a WITH sees the input's variables and the new columns.
  EXPECT_EQ(column(run("UNWIND [1, 2, 3] AS x WITH x * 10 AS y WHERE x > 1 AND y < 30 RETURN y"), "y"), "20");
}

TEST_F(RowInterpreterTest, SortKeepsTiesInInputOrder) {
  for (int n : {20, 21}) {
    const auto rows =
        run("UNWIND range(1, " + std::to_string(n) + ") AS i RETURN i, i % 3 AS k ORDER BY k DESC");
    std::vector<int64_t> got;
    for (const ValueMap& r : rows) got.push_back(r.at("i").as_int());
    std::vector<int64_t> want;
    for (int k : {2, 1, 0})
      for (int i = 1; i <= n; ++i)
        if (i % 3 == k) want.push_back(i);
    EXPECT_EQ(got, want) << n;
  }
  // Nulls last ascending; mixed kinds by kind rank; a failing key is null.
  EXPECT_EQ(column(run("UNWIND [2, null, 'a', 1] AS x RETURN x ORDER BY x"), "x"), "\"a\" 1 2 null");
  EXPECT_EQ(column(run("UNWIND [2, 0, 1] AS x RETURN x ORDER BY 10 / x"), "x"), "2 1 0");
}

TEST_F(RowInterpreterTest, SortByNodeProperty) {
  const core::NodeId b = g.node("b"), a = g.node("a"), c = g.node("c");
  EXPECT_EQ(column(run("MATCH (n) RETURN n.name AS name ORDER BY n.name DESC"), "name"), "\"c\" \"b\" \"a\"");
  // A later row holding the full node is read one by one and sorts by the
  // same key as the references around it.
  ValueMap params;
  params.emplace("ns",
                 CypherValue(CypherList{CypherValue(b), stored_values::materialize(CypherValue(a), g.store),
                                        CypherValue(c)}));
  context = std::make_shared<frame::QueryContext>(std::move(params));
  const ast::Expr name = ast::Expr::Property{ast::Box<ast::Expr>(ast::Expr::Variable{"n"}), "name"};
  L sort(
      L::Sort{{{name, true}},
              PlanBox(L(L::Unwind{ast::Expr(ast::Expr::Parameter{"ns"}), "n", PlanBox(L(L::EmptyRow{}))}))});
  auto rows = run(sort);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("n").kind(), CypherValue::Kind::Node);
  EXPECT_EQ(rows[1].at("n").as_node_ref(), b);
  EXPECT_EQ(rows[2].at("n").as_node_ref(), c);
}

// A key the graph never stored is on no node, but the maps beside a node
// hold it: they sort by it, the node as null (last).
TEST_F(RowInterpreterTest, SortReadsAKeyTheGraphNeverNamedFromMaps) {
  const core::NodeId a = g.node("a");
  ASSERT_FALSE(g.store.interner().lookup("rank").has_value());
  auto ranked = [](int64_t rank) {
    CypherMap map;
    map.set("rank", CypherValue(rank));
    return CypherValue(std::move(map));
  };
  ValueMap params;
  params.emplace("vs", CypherValue(CypherList{CypherValue(a), ranked(2), ranked(1)}));
  context = std::make_shared<frame::QueryContext>(std::move(params));
  const ast::Expr rank = ast::Expr::Property{ast::Box<ast::Expr>(ast::Expr::Variable{"v"}), "rank"};
  for (bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    L sort(L::Sort{
        {{rank, ascending}},
        PlanBox(L(L::Unwind{ast::Expr(ast::Expr::Parameter{"vs"}), "v", PlanBox(L(L::EmptyRow{}))}))});
    const std::vector<ValueMap> rows = run(sort);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> want = ascending
                                              ? std::vector<std::string>{"{rank: 1}", "{rank: 2}", "node"}
                                              : std::vector<std::string>{"node", "{rank: 2}", "{rank: 1}"};
    for (size_t r = 0; r < rows.size(); ++r) {
      const CypherValue& v = rows[r].at("v");
      EXPECT_EQ(v.kind() == CypherValue::Kind::NodeRef ? "node" : executor::value_text(v), want[r]) << r;
    }
  }
}

TEST_F(RowInterpreterTest, SkipAndLimit) {
  EXPECT_EQ(column(run("UNWIND [1, 2, 3] AS x RETURN x LIMIT 0"), "x"), "");
  EXPECT_EQ(column(run("UNWIND [1, 2, 3] AS x RETURN x SKIP 5"), "x"), "");
  EXPECT_EQ(column(run("UNWIND [1, 2, 3] AS x RETURN x SKIP 1 LIMIT 1"), "x"), "2");
  ValueMap params;
  params.emplace("neg", CypherValue(-1));
  params.emplace("text", CypherValue("1"));
  context = std::make_shared<frame::QueryContext>(std::move(params));
  // Found while running, as the operators find it: kind Argument.
  EXPECT_EQ(error_of("UNWIND [1] AS x RETURN x LIMIT $neg").kind(), QueryError::Kind::Argument);
  EXPECT_EQ(error_of("UNWIND [1] AS x RETURN x SKIP $neg").kind(), QueryError::Kind::Argument);
  EXPECT_EQ(error_of("UNWIND [1] AS x RETURN x LIMIT $text").message(),
            QueryError::type("expected integer, got STRING").message());
  // The input's error comes first.
  EXPECT_EQ(error_of("UNWIND [0] AS x RETURN 1 / x AS y LIMIT $text").kind(), QueryError::type("").kind());
}

TEST_F(RowInterpreterTest, Aggregation) {
  struct Case {
    const char* query;
    const char* column;
    const char* want;
  } cases[] = {
      {"UNWIND [] AS x RETURN count(*) AS c, count(x) AS cx, sum(x) AS s", "s", "0"},
      {"UNWIND [] AS x RETURN count(*) AS c", "c", "0"},
      // A null result leaves its column out of the row.
      {"UNWIND [] AS x RETURN avg(x) AS a", "a", "<none>"},
      {"UNWIND [] AS x RETURN min(x) AS a", "a", "<none>"},
      {"UNWIND [] AS x RETURN collect(x) AS a", "a", "[]"},
      {"UNWIND [] AS x RETURN stDev(x) AS a", "a", "0.0"},
      {"UNWIND [] AS x RETURN percentileCont(x, 0.5) AS a", "a", "<none>"},
      {"UNWIND [] AS x RETURN x, count(*) AS c", "c", ""},
      {"UNWIND [1, 1.0, 2] AS x RETURN x, count(*) AS c", "c", "2 1"},
      {"UNWIND [1, 1.0, 2] AS x RETURN x, count(*) AS c", "x", "1 2"},
      {"UNWIND [1.0, 1, 2] AS x RETURN x, count(*) AS c", "x", "1.0 2"},
      {"UNWIND [null, 1, null] AS x RETURN x, count(*) AS c", "c", "2 1"},
      {"UNWIND [[1], [1], [2]] AS x RETURN x, count(*) AS c", "c", "2 1"},
      {"UNWIND [1, 1.0, null, 2] AS x RETURN count(DISTINCT x) AS c", "c", "2"},
      {"UNWIND [1, 1.0] AS x RETURN sum(DISTINCT x) AS c", "c", "1"},
      {"UNWIND [1, 2] AS x RETURN sum(x) AS c", "c", "3"},
      {"UNWIND [1, 2.5] AS x RETURN sum(x) AS c", "c", "3.5"},
      {"UNWIND [9223372036854775807, 1] AS x RETURN sum(x) AS c", "c", "-9223372036854775808"},
      {"UNWIND [1, 2] AS x RETURN avg(x) AS c", "c", "1.5"},
      {"UNWIND ['a'] AS x RETURN stDev(x) AS c", "c", "0.0"},
      {"UNWIND [2, 4, 4, 4, 5, 5, 7, 9] AS x RETURN stDevP(x) AS c", "c", "2.0"},
      {"UNWIND [3, 'a'] AS x RETURN min(x) AS c", "c", "\"a\""},
      {"UNWIND [3, 3.0] AS x RETURN max(x) AS c", "c", "3"},
      {"UNWIND [1, 2, 3, 4] AS x RETURN percentileDisc(x, 0.5) AS c", "c", "2"},
      {"UNWIND [1, 2.0] AS x RETURN percentileDisc(x, 0.5) AS c", "c", "1.0"},
      {"UNWIND [1, 2, 3, 4] AS x RETURN percentileCont(x, 0.5) AS c", "c", "2.5"},
      {"UNWIND [9007199254740993, 1] AS x RETURN percentileDisc(x, 1.0) AS c", "c", "9007199254740993"},
      {"UNWIND [null, 10, 20, 30, 40] AS x RETURN collect(x)[1..3] AS c", "c", "[20, 30]"},
      {"UNWIND [null, 10, 20, 30, 40] AS x RETURN collect(x)[-2..] AS c", "c", "[30, 40]"},
      {"UNWIND [1, 2, 3, 4] AS x RETURN count(*) + 1 AS c", "c", "5"},
      {"UNWIND [1, 2] AS x RETURN {n: count(*), s: sum(x)} AS c", "c", "{n: 2, s: 3}"},
      {"UNWIND [1, 2, 3, 4] AS x RETURN count(*) * size(collect(x)) AS c", "c", "16"},
      // No value: the percentile is never evaluated.
      {"UNWIND [null] AS x RETURN percentileCont(x, 1 / 0) AS c", "c", "<none>"},
      {"UNWIND [10, 20, 30] AS x RETURN collect(x)[5..] AS c", "c", "[]"},
      {"UNWIND [10, 20, 30] AS x RETURN collect(x)[2..1] AS c", "c", "[]"},
      {"UNWIND [10, 20, 30] AS x RETURN collect(x)[..2] AS c", "c", "[10, 20]"},
      {"UNWIND [10, 20, 30] AS x RETURN collect(x)[1..null] AS c", "c", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(column(run(c.query), c.column), c.want) << c.query;

  struct Failure {
    const char* query;
    const char* message;
  } failures[] = {
      {"UNWIND ['a'] AS x RETURN sum(x) AS c", "sum() requires numeric values, got STRING"},
      {"UNWIND ['a'] AS x RETURN avg(x) AS c", "avg() requires numeric values, got STRING"},
      {"UNWIND ['a'] AS x RETURN stDevP(x) AS c", "stDevP() requires numeric values, got STRING"},
      {"UNWIND [1, 'a'] AS x RETURN stDev(x) AS c", "stDev() requires numeric values, got STRING"},
      {"UNWIND [1] AS x RETURN percentileCont(x, 1.5) AS c",
       "percentileCont() percentile must be between 0.0 and 1.0"},
      {"UNWIND [1] AS x RETURN percentileDisc(x, 'a') AS c",
       "percentileDisc() requires a numeric percentile"},
      {"UNWIND ['a'] AS x RETURN percentileDisc(x, 0.5) AS c", "percentileDisc() requires numeric values"},
  };
  for (const Failure& f : failures) EXPECT_TRUE(error_of(f.query).message().ends_with(f.message)) << f.query;
  // A refused value found while running: it ends the transaction, unlike
  // the checks made before a statement runs.
  EXPECT_EQ(error_of(failures[4].query).kind(), QueryError::Kind::Argument);
}

// a -> b, a -> c, b -> c (type T), c -[:S]-> c, names as given.
class PatternRowsTest : public RowInterpreterTest {
 protected:
  PatternRowsTest() {
    a = g.node("a", {"A"});
    b = g.node("b");
    c = g.node("c", {"A"});
    ab = g.edge(a, b);
    ac = g.edge(a, c);
    bc = g.edge(b, c);
    loop = g.edge(c, c, "S");
  }
  ValueMap bound(std::initializer_list<std::pair<std::string, CypherValue>> entries) {
    ValueMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return m;
  }
  core::NodeId a, b, c;
  core::EdgeId ab, ac, bc, loop;
};

TEST_F(PatternRowsTest, ScansAndOneHop) {
  EXPECT_EQ(column(run("MATCH (n:A) RETURN n.name AS x ORDER BY x"), "x"), "\"a\" \"c\"");
  EXPECT_EQ(column(run("MATCH (n)-[:T]->(m) RETURN m.name AS x ORDER BY x"), "x"), "\"b\" \"c\" \"c\"");
  // A bound start node: only its relationships.
  EXPECT_EQ(column(run("MATCH (n)-->(m) RETURN m.name AS x ORDER BY x", bound({{"n", CypherValue(a)}})), "x"),
            "\"b\" \"c\"");
  // A start bound to null, or to a deleted node under a label, matches nothing.
  EXPECT_TRUE(run("MATCH (n)-->(m) RETURN m", bound({{"n", CypherValue()}})).empty());
  EXPECT_TRUE(run("MATCH (n:A) RETURN n", bound({{"n", CypherValue(core::NodeId{77})}})).empty());
  // Both directions: a self-loop is one row.
  EXPECT_EQ(run("MATCH (n)-[r:S]-(m) RETURN r", bound({{"n", CypherValue(c)}})).size(), 1u);
  // Unknown type: no rows, no error.
  EXPECT_TRUE(run("MATCH (n)-[:KNOWS]->(m) RETURN m").empty());
  // A bound relationship is matched only as itself, in its own direction.
  EXPECT_EQ(
      column(run("MATCH (n)-[r]->(m) RETURN m.name AS x", bound({{"n", CypherValue(a)}, {"r", g.ref(ac)}})),
             "x"),
      "\"c\"");
  EXPECT_TRUE(run("MATCH (n)-[r]->(m) RETURN m", bound({{"n", CypherValue(b)}, {"r", g.ref(ac)}})).empty());
  // A relationship the row holds from elsewhere is free; one an earlier
  // step of the pattern bound is not.
  EXPECT_EQ(column(run("MATCH (n)-[r2]->(m) RETURN m.name AS x ORDER BY x",
                       bound({{"n", CypherValue(a)}, {"r", g.ref(ab)}})),
                   "x"),
            "\"b\" \"c\"");
  EXPECT_EQ(column(run("MATCH (n)-[r]->(m)<-[r2:T]-(k) RETURN k.name AS x ORDER BY x",
                       bound({{"n", CypherValue(a)}, {"r", g.ref(ac)}})),
                   "x"),
            "\"b\"");
  // A target bound to something that is not a node is free.
  EXPECT_EQ(run("MATCH (n)-->(m) RETURN m", bound({{"n", CypherValue(a)}, {"m", CypherValue("x")}})).size(),
            2u);
  // A start bound to an integer is no node for the scan, and a type error
  // for an expansion that starts from it.
  EXPECT_TRUE(run("MATCH (n)-->(m) RETURN m", bound({{"n", CypherValue(5)}})).empty());
  auto wrong = try_run(L(L::ExpandAll{"n", "r", "m", {}, {}, std::nullopt, PlanBox(L(L::EmptyRow{}))}),
                       bound({{"n", CypherValue(5)}}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            QueryError::type("expected node for variable 'n', got INTEGER").message());
  // Each relationship once per pattern: a-->b<--a is not a match.
  EXPECT_TRUE(run("MATCH (x)-[r1]->(y)<-[r2]-(x) RETURN r1").empty());
  // Cartesian product of two parts.
  EXPECT_EQ(run("MATCH (x), (y) RETURN x, y").size(), 9u);
  EXPECT_EQ(run("MATCH (x {name: 'b'}), (y)-[:S]->(y) RETURN x, y").size(), 1u);
}

// The index scans the optimizer makes of a label scan and a property
// test: the label scan's rows, checked instead when the row binds the
// variable; a null value finds nothing.
TEST_F(PatternRowsTest, IndexScans) {
  ASSERT_TRUE(g.store.create_index("an", "A", "name").has_value());
  const auto literal = [](const char* text) {
    return ast::Expr(ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::String{text}}});
  };
  const L equal(L::NodeIndexScan{"n", "A", "name", literal("c")});
  const L below(L::NodeIndexRangeScan{"n", "A", "name", ast::ComparisonOperator::Lt, literal("c")});
  const L nothing(L::NodeIndexScan{"n", "A", "name", ast::Expr(ast::Expr::Literal{ast::LiteralValue{}})});
  EXPECT_EQ(column(run(equal), "n"), executor::value_text(CypherValue(c)));
  EXPECT_EQ(column(run(below), "n"), executor::value_text(CypherValue(a)));
  EXPECT_TRUE(run(nothing).empty());
  // Bound: the row passes when its node is among them.
  EXPECT_EQ(run(equal, bound({{"n", CypherValue(c)}})).size(), 1u);
  EXPECT_TRUE(run(equal, bound({{"n", CypherValue(a)}})).empty());
  EXPECT_TRUE(run(equal, bound({{"n", CypherValue(5)}})).empty());
  // Under a product, as an optional pattern of two parts may have it.
  EXPECT_EQ(
      run(L(L::CartesianProduct{PlanBox(L(L::AllNodesScan{"m", std::nullopt})), PlanBox(below.clone())}))
          .size(),
      3u);
}

TEST_F(PatternRowsTest, OptionalMatchKeepsRowsWithoutMatches) {
  // b has one outgoing relationship, a two, c only its self-loop (type S).
  EXPECT_EQ(column(run("MATCH (n) OPTIONAL MATCH (n)-[:T]->(m) RETURN n.name + '>' + coalesce(m.name, '-') "
                       "AS x ORDER BY x"),
                   "x"),
            "\"a>b\" \"a>c\" \"b>c\" \"c>-\"");
  // The optional side sees the row's bindings and its WHERE.
  EXPECT_EQ(
      column(run("MATCH (n {name: 'a'}) OPTIONAL MATCH (n)-->(m) WHERE m.name = 'z' RETURN n.name AS x, "
                 "m AS y"),
             "y"),
      "null");
}

TEST_F(PatternRowsTest, VariableLengthAndPaths) {
  const ValueMap from_a = bound({{"n", CypherValue(a)}});
  EXPECT_EQ(column(run("MATCH (n)-[:T*]->(m) RETURN m.name AS x ORDER BY x", from_a), "x"),
            "\"b\" \"c\" \"c\"");
  // min 0: the zero-length path first, bound to an empty list.
  auto zero = run("MATCH (n)-[r:T*0..1]->(m) RETURN r, m.name AS x", from_a);
  ASSERT_EQ(zero.size(), 3u);
  EXPECT_EQ(executor::value_text(zero[0].at("r")), "[]");
  EXPECT_EQ(executor::value_text(zero[0].at("x")), "\"a\"");
  // Paths: a zero-length segment holds its node once.
  auto paths = run("MATCH p = (n)-[:T*0..]->(m) RETURN p", from_a);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0].at("p").as_path().nodes.size(), 1u);
  EXPECT_TRUE(paths[0].at("p").as_path().edges.empty());
  auto two = run("MATCH p = (n)-[:T*2]->(m) RETURN p", from_a);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].at("p").as_path().nodes.size(), 3u);
  EXPECT_EQ(two[0].at("p").as_path().nodes[1].as_node_ref(), b);
  // A bound relationship list matches only as itself.
  EXPECT_EQ(
      column(run("MATCH (n)-[r:T*]->(m) RETURN m.name AS x",
                 bound({{"n", CypherValue(a)}, {"r", CypherValue(CypherList{CypherValue(g.ref(ab))})}})),
             "x"),
      "\"b\"");
  EXPECT_EQ(
      column(run("MATCH (n)-[r:T*]->(m) RETURN m.name AS x",
                 bound({{"n", CypherValue(a)},
                        {"r", CypherValue(CypherList{CypherValue(g.ref(ab)), CypherValue(g.ref(bc))})}})),
             "x"),
      "\"c\"");
  // A self-loop read from both sides, or a type named twice, is still one
  // path, as on one hop.
  EXPECT_EQ(run("MATCH (n)-[r:S*1..2]-(m) RETURN r", bound({{"n", CypherValue(c)}})).size(), 1u);
  EXPECT_EQ(column(run("MATCH (n)-[:T|T*1..1]->(m) RETURN m.name AS x ORDER BY x", from_a), "x"),
            "\"b\" \"c\"");
  // Unbounded means at most 30 hops, as on every other road.
  SmallGraph long_graph;
  const auto chain = long_graph.chain(35);
  frame::QueryContextScope scope(context);
  auto rows = run_plan_rows(plan_of("MATCH (n)-[*]->(m) RETURN m"), bound({{"n", CypherValue(chain[0])}}),
                            long_graph.store);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 30u);
}

TEST_F(PatternRowsTest, DistinctExpandAndEndpoints) {
  // Triangle x -> y -> z -> x.
  SmallGraph t;
  const core::NodeId x = t.node("x"), y = t.node("y"), z = t.node("z");
  const core::EdgeId xy = t.edge(x, y), yz = t.edge(y, z), zx = t.edge(z, x);
  auto distinct = [&](uint64_t min, uint64_t max, bool global, size_t inputs) {
    L input(L::EmptyRow{});
    if (inputs == 2)
      input =
          L(L::Unwind{ast::Expr(ast::Expr::ListLiteral{
                          {ast::Expr(ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::Integer{1}}}),
                           ast::Expr(ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::Integer{2}}})}}),
                      "i", PlanBox(std::move(input))});
    L plan(L::DistinctExpand{"n",
                             "m",
                             {},
                             ast::Direction::Outgoing,
                             min,
                             max,
                             std::nullopt,
                             std::nullopt,
                             global,
                             PlanBox(std::move(input))});
    frame::QueryContextScope scope(context);
    auto rows = run_plan_rows(plan, bound({{"n", CypherValue(x)}}), t.store);
    EXPECT_TRUE(rows.has_value());
    std::vector<uint64_t> ids;
    for (const ValueMap& r : *rows) ids.push_back(r.at("m").as_node_ref().value);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(distinct(1, 3, false, 1), (std::vector<uint64_t>{x.value, y.value, z.value}));
  EXPECT_EQ(distinct(1, 3, false, 2).size(), 6u);
  EXPECT_EQ(distinct(1, 3, true, 2).size(), 3u);
  EXPECT_TRUE(distinct(0, 0, false, 1).empty());
  EXPECT_EQ(distinct(0, 1, false, 1), (std::vector<uint64_t>{y.value}));

  // Endpoints of a relationship list, Incoming: (x)-[xy]->(y), (z)-[zx]->(x)
  // listed as [xy, zx] run from y back to z.
  ValueMap row;
  row.emplace("r", CypherValue(CypherList{CypherValue(t.ref(xy)), CypherValue(t.ref(zx))}));
  frame::QueryContextScope scope(context);
  auto ends =
      bind_path_endpoints(L(L::EmptyRow{}), "r", "a", "b", core::graph::Direction::Incoming, &row, t.store);
  ASSERT_TRUE(ends.has_value());
  ASSERT_EQ(ends->size(), 1u);
  EXPECT_EQ((*ends)[0].at("a").as_node_ref(), y);
  EXPECT_EQ((*ends)[0].at("b").as_node_ref(), z);
  // Not chained that way, or a bound end that differs: dropped.
  EXPECT_TRUE(
      bind_path_endpoints(L(L::EmptyRow{}), "r", "a", "b", core::graph::Direction::Outgoing, &row, t.store)
          ->empty());
  row.insert_or_assign("a", CypherValue(x));
  EXPECT_TRUE(
      bind_path_endpoints(L(L::EmptyRow{}), "r", "a", "b", core::graph::Direction::Incoming, &row, t.store)
          ->empty());
  (void)yz;
}

// LOAD CSV in the row interpreter reads each input row's file anew, with
// the reader and errors of the LOAD CSV operator.
class RowInterpreterCsvTest : public RowInterpreterTest {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / fmt::format("skelvorn_rows_csv_{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    operators::load_csv::set_import_directory(dir.string());
  }
  void TearDown() override {
    operators::load_csv::set_import_directory(std::nullopt);
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, std::string_view text) {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
  }
  std::filesystem::path dir;
};

TEST_F(RowInterpreterCsvTest, EachInputRowReadsItsFile) {
  write("one.csv", "a,b\n1,2\n");
  write("two.csv", "x\ny\n");
  EXPECT_EQ(column(run("UNWIND ['two.csv', 'one.csv', 'two.csv'] AS f LOAD CSV FROM f AS r RETURN r"), "r"),
            "[\"x\"] [\"y\"] [\"a\", \"b\"] [\"1\", \"2\"] [\"x\"] [\"y\"]");
  EXPECT_EQ(rows_text(run("LOAD CSV WITH HEADERS FROM 'file://one.csv' AS r RETURN r")),
            "{r: {a: \"1\", b: \"2\"}}");
  // The outer row's variables stay in the rows.
  ValueMap outer;
  outer.emplace("f", CypherValue("two.csv"));
  EXPECT_EQ(rows_text(run(L(L::LoadCsv{ast::Expr(ast::Expr::Variable{"f"}), "r", false, std::nullopt,
                                       PlanBox(L(L::EmptyRow{}))}),
                          outer)),
            "{f: \"two.csv\", r: [\"x\"]} {f: \"two.csv\", r: [\"y\"]}");

  // A missing second file fails the whole run, as a runtime error.
  const QueryError missing = error_of("UNWIND ['one.csv', 'none.csv'] AS f LOAD CSV FROM f AS r RETURN r");
  EXPECT_EQ(missing.kind(), QueryError::runtime("").kind());
  EXPECT_TRUE(missing.message().starts_with("runtime error: LOAD CSV: cannot open 'none.csv': "))
      << missing.message();
  EXPECT_EQ(error_of("LOAD CSV FROM 42 AS r RETURN r").message(),
            "type error: LOAD CSV FROM expects a string path, got INTEGER");
}

}  // namespace
}  // namespace cypher::row_interpreter::tests::run_plan_rows_test
