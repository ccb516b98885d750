/*
 * Compares the operator that scans, filters, projects, limits and removes duplicates in one step
 * with slower or simpler evaluations of the same plan. reference() computes the expected rows node
 * by node with the expression evaluator, and a table of plans over one graph of mixed types is
 * held against it. A separate test wants a filter's error from the first pull. The last one
 * answers each plan outside a worker pool and again inside one, and needs the same text both
 * times, errors included.
 */
#include "cypher/operators/scan/scan_filter_project.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "core/parallel/parallel.h"
#include "core/tx/tx_manager.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::scan::tests::scan_filter_project_test {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;
using planner::LogicalPlan;

// The source text is kept beside the parsed expression. Without an alias it serves as the column
// name, which is why the layouts below have slots named "n.k + 1" and the like.
ast::ProjectionItem item(const char* text, std::optional<std::string> alias = {}) {
  return ast::ProjectionItem{parse_expr(text), std::move(alias), std::string(text)};
}

// The unfused answer: per scanned node the filter, then each column
// evaluated as a projection evaluates it.
std::vector<std::vector<std::string>> reference(const LogicalPlan::ScanFilterProject& node,
                                                const GraphStore& g, const ExecContext& ctx) {
  std::vector<frame::Frame> rows;
  const std::vector<NodeId> ids = node.label ? g.nodes_by_label(*node.label) : g.all_node_ids();
  for (NodeId id : ids) {
    // The limit is tested before a node is looked at and counts rows that passed the filter, so a
    // limit of 0 would give no rows.
    if (node.limit && rows.size() >= *node.limit) break;
    frame::Frame templ = frame::take_row_sized(ctx.width());
    templ[*ctx.slot_of(node.variable)] = frame::FrameValue::from_value(CypherValue(id));
    // The filter need not give a boolean: keeps_row decides, and one case below filters by the
    // string 'yes'. Taking value() directly means this function only suits plans whose filter and
    // columns evaluate without error.
    if (node.filter && !filter::keeps_row(eval::eval_expr(*node.filter, templ, g, ctx).value())) continue;
    // Columns go into a second frame while expressions read only templ, so no column can see
    // another's result and the scanned node itself is not part of the output.
    frame::Frame row = frame::take_row_sized(ctx.width());
    // An item whose column name has no slot is skipped without being evaluated, as n.unslotted is
    // in the cases below.
    for (const ast::ProjectionItem& it : node.items)
      if (auto slot = ctx.slot_of(ast::projection_column_name(it)))
        row[*slot] = frame::FrameValue::from_value(eval::eval_expr(it.expr, templ, g, ctx).value());
    rows.push_back(std::move(row));
  }
  // Duplicates are removed after the limit has cut the scan, so both together can give fewer rows
  // than the limit. The case with label B and limit 4 shows it: if nodes are scanned as created,
  // nodes 1, 3, 5 and 7 have j = 1, 0, 2, 1, and three rows remain.
  if (node.distinct) rows = operators::distinct_frames(std::move(rows)).value();
  return texts(rows);
}

// Column, integer and general paths against the unfused evaluation: an
// integer column whose later blocks hold a float, a string and missing
// values, filters, limits and DISTINCT.
TEST(ScanFilterProject, EveryPathGivesTheUnfusedRows) {
  GraphStore g;
  for (int64_t i = 0; i < 3000; ++i) {
    PropertyMap props({{"k", PropertyValue(i % 7)}});
    // 2500 and 2600 are even, so both exceptions carry the label A. A scan of B finds integers
    // only in k.
    if (i == 2500) props.set("k", PropertyValue(2.5));
    if (i == 2600) props.set("k", PropertyValue("x"));
    // Node 0 is among those without j, so a column of j can begin with a missing value.
    if (i % 11 != 0) props.set("j", PropertyValue(i % 3));
    if (i % 5 == 0) props.set("s", PropertyValue(i % 2 == 0 ? "even" : "odd"));
    // NaN, and integers beside equal floats, for DISTINCT.
    if (i % 4 == 0) props.set("f", PropertyValue(std::numeric_limits<double>::quiet_NaN()));
    // Nodes with i % 4 == 3 get no f at all. NaN and 1.0 fall on even nodes and the integer 1 on
    // odd ones, so 1 and 1.0 meet only in the case without a label.
    if (i % 4 == 1) props.set("f", PropertyValue(int64_t{1}));
    if (i % 4 == 2) props.set("f", PropertyValue(1.0));
    add_node(g, {i % 2 == 0 ? "A" : "B"}, std::move(props));
  }
  const ExecContext ctx =
      layout_of({"n", "n.k", "n.j", "n.s", "n.k + 1", "kk", "n.never", "n.f", "n.j + 1", "x", "y"});
  struct Case {
    std::vector<ast::ProjectionItem> items;
    std::optional<const char*> filter;
    std::optional<std::string> label;
    bool distinct;
    std::optional<uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {{item("n.k")}, std::nullopt, "A", false, std::nullopt},
      {{item("n.k"), item("n.j")}, std::nullopt, std::nullopt, false, std::nullopt},
      {{item("n.s")}, "n.k > 2", std::nullopt, false, std::nullopt},
      {{item("n.k")}, "n.k > 2", "A", true, std::nullopt},
      {{item("n.k"), item("n.j")}, std::nullopt, std::nullopt, true, std::nullopt},
      {{item("n.k"), item("n.k + 1")}, "n.j = 1", std::nullopt, false, std::nullopt},
      {{item("n.k", "kk")}, std::nullopt, "B", false, 3},
      {{item("n.never")}, std::nullopt, "A", false, std::nullopt},
      {{item("n.k"), item("n.unslotted")}, "'yes'", std::nullopt, false, 5},
      {{item("n.k")}, std::nullopt, "Nobody", true, std::nullopt},
      {{item("n.f")}, std::nullopt, std::nullopt, true, std::nullopt},
      {{item("n.f"), item("n.j + 1")}, std::nullopt, "A", true, std::nullopt},
      // One expression in two columns: each column gets its value, on the
      // integer, full-read and general paths.
      {{item("n.k", "x"), item("n.k", "y")}, std::nullopt, std::nullopt, false, std::nullopt},
      {{item("n.k", "x"), item("n.j"), item("n.k", "y")}, "n.k > 2", std::nullopt, false, std::nullopt},
      {{item("n.s", "x"), item("n.k"), item("n.s", "y")}, std::nullopt, "A", false, std::nullopt},
      {{item("n.j", "x"), item("n.j", "y")}, std::nullopt, "B", true, 4},
      {{item("n.k + 1", "x"), item("n.k + 1", "y")}, "n.j = 1", std::nullopt, false, std::nullopt},
      {{item("n.k", "x"), item("n.k + 1"), item("n.k", "y")}, std::nullopt, "A", false, 1200},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& t = cases[c];
    const LogicalPlan plan(LogicalPlan::ScanFilterProject{
        "n", t.label, t.filter ? std::optional<ast::Expr>(parse_expr(*t.filter)) : std::nullopt, t.items,
        t.distinct, t.limit});
    // The reference points into plan, so the operator and reference() work from the same node and
    // plan has to outlive both.
    const auto& node = *plan.get_if<LogicalPlan::ScanFilterProject>();
    auto op = operators::build_operator(plan);
    // The texts are compared as ordered lists: the right rows in another order would fail.
    EXPECT_EQ(texts(drain(*op, g, ctx)), reference(node, g, ctx)) << "case " << c;
  }
}

// The only node has k = 0, so the filter divides by zero before a row can be formed. next() has to
// return that error itself, not an end of rows.
TEST(ScanFilterProject, ErrorsOfTheFilterEndTheFirstPull) {
  GraphStore g;
  add_node(g, {"A"}, PropertyMap({{"k", PropertyValue(int64_t{0})}}));
  const ExecContext ctx = layout_of({"n", "n.k"});
  const LogicalPlan plan(LogicalPlan::ScanFilterProject{
      "n", std::string("A"), parse_expr("1 / n.k = 1"), {item("n.k")}, false, {}});
  auto op = operators::build_operator(plan);
  EXPECT_FALSE(op->next(g, ctx).has_value());
}

// A filter tested in chunks on the pool (no limit, a shareable handle, more
// than two chunks of nodes) gives one pass's rows in order, and its first
// error in scan order: the filter's own, or a column's met on a node that
// passed before the filter's failing node.
TEST(ScanFilterProject, ChunksTestedOnThePoolGiveOnePasssAnswer) {
  GraphStore g;
  // The nodes the cases single out, 9000, 20001, 40002 and 41001, are multiples of 3 and so carry
  // the label A that the plans scan. A has 40000 of the 60000 nodes. A boolean in late or early
  // makes the addition of 1 fail on that node.
  for (int64_t i = 0; i < 60'000; ++i) {
    PropertyMap props({{"v", PropertyValue(i % 1000)}, {"e", PropertyValue(fmt::format("p{}@x", i))}});
    props.set("y", PropertyValue(i == 20'001 ? int64_t{0} : int64_t{1}));
    props.set("late", i == 41'001 ? PropertyValue(true) : PropertyValue(int64_t{1}));
    props.set("early", i == 9'000 ? PropertyValue(true) : PropertyValue(int64_t{1}));
    add_node(g, {i % 3 == 2 ? "B" : "A"}, std::move(props));
  }
  core::tx::TxManager manager(std::move(g));
  const ExecContext ctx = layout_of({"n", "v", "e", "x", "w"});
  struct Case {
    const char* filter;
    std::vector<ast::ProjectionItem> items;
    bool fails;
  };
  // The filters range from one match to many spread over the scan: n.v > 995 keeps four values of
  // v, each on 60 nodes of which 40 are A, so 160 rows.
  const std::vector<Case> cases = {
      {"n.e = 'p40002@x'", {item("n.v", "v")}, false},
      {"n.v > 995", {item("n.v", "v"), item("n.e", "e")}, false},
      {"n.v > 990", {item("n.v", "v"), item("n.e", "e"), item("n.v", "w"), item("n.e", "x")}, false},
      {"n.v < 2", {item("n.v + 1", "x")}, false},
      // The column fails on node 20001 before the filter fails on 41001.
      {"n.late + 1 > 1", {item("10 / n.y", "x")}, true},
      // The filter fails on node 9000 before any column would.
      {"n.early + 1 > 1", {item("10 / n.y", "x")}, true},
      {"n.late + 1 > 1", {item("n.v", "v")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const LogicalPlan plan(
        LogicalPlan::ScanFilterProject{"n", std::string("A"), parse_expr(c.filter), c.items, false, {}});
    // Rows and errors both become one string, so a single comparison covers the values, their
    // order and the exact error message.
    auto answer = [&](core::graph::GraphAccess& graph) {
      auto op = operators::build_operator(plan);
      QueryExpected<operators::FrameList> rows = operators::drain_rows(*op, graph, ctx);
      if (!rows) return "error " + rows.error().message();
      std::string text;
      // The last cell of a row is recognised by its address, not its text, so equal cells do not
      // end a row early. This needs both loops to go by reference.
      for (const std::vector<std::string>& row : texts(*rows))
        for (const std::string& cell : row) text += cell + (&cell == &row.back() ? "; " : "|");
      return text;
    };
    auto view = manager.unregistered_view();
    const std::string expected = answer(view);
    EXPECT_EQ(expected.starts_with("error"), c.fails) << expected;
    auto reader = manager.begin_read().value();
    // Only this second run happens inside the pool; the expected text was made before the pool
    // existed. The reader is declared first and so outlives the pool.
    core::parallel::Pool pool(3);
    pool.run([&] { EXPECT_EQ(answer(reader), expected); });
  }
}

}  // namespace
}  // namespace cypher::operators::scan::tests::scan_filter_project_test
