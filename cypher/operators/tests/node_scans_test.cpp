/*
 * Checks the label scan, the index equality scan and the index range scan, on a small fixed graph
 * and against the filter that the index scans stand for. Each scan is pulled through drain, and
 * the ids in its variable's slot are compared, sorted where the order is not part of the promise.
 * An index scan without an index has to fall back to the label and still give the same nodes. Two
 * kinds of state reach the scans from outside their arguments: parameters in the current query
 * context and a morsel set for the thread, so both must be in place before the first pull.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/morsel_input.h"
#include "cypher/operators/scan/all_nodes_scan.h"
#include "cypher/operators/scan/node_index_range_scan.h"
#include "cypher/operators/scan/node_index_scan.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::scan::tests::node_scans_test {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;

// Three :P nodes with k = 4, 5, 6, one :P with k = 7, one :Q with k = 5 and
// one unlabelled node; an index on :P(k).
struct ScanGraph {
  ScanGraph() {
    // So p[i] holds k = 4 + i, which the expectations below rely on: p[1] is the node with 5.
    for (int64_t k : {4, 5, 6, 7}) p.push_back(add_node(g, {"P"}, PropertyMap({{"k", PropertyValue(k)}})));
    q = add_node(g, {"Q"}, PropertyMap({{"k", PropertyValue(int64_t{5})}}));
    bare = add_node(g, {});
    // The index is made after the nodes exist, so it has to pick up stored values. EXPECT is used
    // since the ASSERT macros return from the function, which a constructor does not allow.
    EXPECT_TRUE(g.create_index("pk", "P", "k").has_value());
  }
  GraphStore g;
  std::vector<NodeId> p;
  NodeId q, bare;
};

// Keeps the order of the ids, so it can also state the order in which a scan must answer.
std::vector<uint64_t> values(std::initializer_list<NodeId> ids) {
  std::vector<uint64_t> out;
  for (NodeId id : ids) out.push_back(id.value);
  return out;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(AllNodesScan, EveryNodeOrTheNodesOfALabelWithOnlyTheVariableSet) {
  ScanGraph s;
  // The scanned variable sits in the middle, so a write to a wrong slot on either side would show
  // as a non-null cell.
  const ExecContext ctx = layout_of({"x", "n", "y"});
  AllNodesScan all("n", std::nullopt);
  const auto rows = drain(all, s.g, ctx);
  // Both sides are sorted, because no order is promised here for a scan over all nodes.
  EXPECT_EQ(sorted(node_ids(rows, 1)), sorted(values({s.p[0], s.p[1], s.p[2], s.p[3], s.q, s.bare})));
  for (const frame::Frame& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_TRUE(row[0].is_null());
    EXPECT_TRUE(row[2].is_null());
  }
  AllNodesScan labelled("n", "Q");
  EXPECT_EQ(node_ids(drain(labelled, s.g, ctx), 1), values({s.q}));
  for (std::string_view none : {"Nobody", ""}) {
    AllNodesScan unknown("n", none);
    EXPECT_TRUE(drain(unknown, s.g, ctx).empty()) << none;
  }
}

TEST(AllNodesScan, PulledAgainAfterTheEndAnswersTheEnd) {
  ScanGraph s;
  const ExecContext ctx = layout_of({"n"});
  AllNodesScan scan("n", "Q");
  // One node has the label :Q, so the scan is already at its end from the second pull on.
  ASSERT_TRUE(scan.next(s.g, ctx).value().has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(scan.next(s.g, ctx).value().has_value());
}

// A morsel handed to the thread replaces the scan's source, whatever the
// label or range, and is taken by the first scan only.
TEST(MorselInput, TheFirstMorselAwareScanTakesItUnchanged) {
  ScanGraph s;
  const ExecContext ctx = layout_of({"n"});
  const std::vector<NodeId> morsel = {NodeId{3}, NodeId{9}, NodeId{12}};
  const ast::Expr five = parse_expr("5");
  {
    // The morsel is set for the thread and not for a particular scan, so whichever scan takes it
    // first gets it. The ids come out as given, with no check that they carry the label.
    operators::set_morsel_input(morsel);
    AllNodesScan scan("n", "Q");
    EXPECT_EQ(node_ids(drain(scan, s.g, ctx), 0), (std::vector<uint64_t>{3, 9, 12}));
    // The first scan used the morsel up, so this one reads the label itself.
    AllNodesScan later("n", "Q");
    EXPECT_EQ(node_ids(drain(later, s.g, ctx), 0), values({s.q}));
  }
  {
    operators::set_morsel_input(morsel);
    // The range scan passes the ids on as well, without testing them against k > 5.
    NodeIndexRangeScan scan("n", "P", "k", five, ast::ComparisonOperator::Gt);
    EXPECT_EQ(node_ids(drain(scan, s.g, ctx), 0), (std::vector<uint64_t>{3, 9, 12}));
  }
  {
    // An empty morsel is not the same as having none: the scan answers zero rows and does not fall
    // back to all nodes.
    operators::set_morsel_input({});
    AllNodesScan scan("n", std::nullopt);
    EXPECT_TRUE(drain(scan, s.g, ctx).empty());
  }
  // The equality scan is never a pipeline source: it leaves the morsel.
  operators::set_morsel_input(morsel);
  NodeIndexScan scan("n", "P", "k", five);
  EXPECT_EQ(node_ids(drain(scan, s.g, ctx), 0), values({s.p[1]}));
  // Taking the morsel proves that the equality scan left it alone, and also clears it, so that a
  // later scan on this thread does not pick it up.
  EXPECT_TRUE(operators::take_morsel_input().has_value());
}

TEST(NodeIndexScan, ValuesWithoutAKeyAndMissingIndexesAnswerAsTheFilter) {
  ScanGraph s;
  const ExecContext ctx = layout_of({"n"});
  struct Case {
    const char* label;
    const char* property;
    const char* value;
    std::vector<uint64_t> want;
  };
  // The value 8 has no entry in the index, while null, a list and a map equal no stored number.
  // All of them give an empty result, not an error, as a filter would.
  const Case cases[] = {
      {"P", "k", "5", values({s.p[1]})},
      {"P", "k", "5.0", values({s.p[1]})},  // one numeric key space
      {"P", "k", "$five", values({s.p[1]})},
      {"P", "k", "8", {}},
      {"P", "k", "null", {}},
      {"P", "k", "[5]", {}},
      {"P", "k", "{k: 5}", {}},
      {"Q", "k", "5", values({s.q})},  // no index on :Q(k): the label is scanned
      {"P", "other", "5", {}},
      {"Nobody", "k", "5", {}},
  };
  ValueMap params;
  params.emplace("five", CypherValue(int64_t{5}));
  // `$five` is looked up in the current query context when the scan runs, so the scope has to last
  // until the loop is done.
  frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(std::move(params)));
  for (const Case& c : cases) {
    const ast::Expr value = parse_expr(c.value);
    NodeIndexScan scan("n", c.label, c.property, value);
    EXPECT_EQ(node_ids(drain(scan, s.g, ctx), 0), c.want) << c.label << " " << c.property << " " << c.value;
  }
}

TEST(NodeIndexScan, AnErrorOfTheValueEndsTheFirstPull) {
  ScanGraph s;
  const ExecContext ctx = layout_of({"n"});
  const ast::Expr value = parse_expr("1 / 0");
  // Construction does not evaluate the value; the division by zero comes out of the first pull.
  NodeIndexScan scan("n", "P", "k", value);
  EXPECT_FALSE(scan.next(s.g, ctx).has_value());
}

// The expected ids are not sorted, so the test fixes ascending key order also for the operators
// that read downwards from 5.
TEST(NodeIndexRangeScan, EachOperatorTakesItsSideInKeyOrder) {
  ScanGraph s;
  const ExecContext ctx = layout_of({"n"});
  const ast::Expr five = parse_expr("5");
  using Op = ast::ComparisonOperator;
  const std::pair<Op, std::vector<uint64_t>> cases[] = {
      {Op::Gt, values({s.p[2], s.p[3]})},
      {Op::Gte, values({s.p[1], s.p[2], s.p[3]})},
      {Op::Lt, values({s.p[0]})},
      {Op::Lte, values({s.p[0], s.p[1]})},
  };
  for (const auto& [op, want] : cases) {
    NodeIndexRangeScan scan("n", "P", "k", five, op);
    EXPECT_EQ(node_ids(drain(scan, s.g, ctx), 0), want) << static_cast<int>(op);
    // Without an index the label is scanned and filtered: :Q has k = 5.
    NodeIndexRangeScan unindexed("n", "Q", "k", five, op);
    // The single :Q node has k = 5, exactly the bound, so it passes only under the two operators
    // that include equality.
    const bool includes_five = op == Op::Gte || op == Op::Lte;
    EXPECT_EQ(node_ids(drain(unindexed, s.g, ctx), 0),
              includes_five ? values({s.q}) : std::vector<uint64_t>{});
  }
  // A comparison with null is never true, so a null bound selects nothing; it must not be read as
  // a missing bound.
  const ast::Expr null_value = parse_expr("null");
  NodeIndexRangeScan no_key("n", "P", "k", null_value, Op::Gt);
  EXPECT_TRUE(drain(no_key, s.g, ctx).empty());
  // A plan that asks a range scan for equality fails the query.
  NodeIndexRangeScan equality("n", "P", "k", five, Op::Eq);
  auto pulled = equality.next(s.g, ctx);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().kind(), QueryError::Kind::Internal);
}

// Index entries whose node the handle cannot read are skipped; the others
// keep the index order.
TEST(NodeIndexScans, EntriesOfUnreadableNodesAreSkipped) {
  ScanGraph s;
  // The view hides the node with k = 5 from reads, while the scans still meet its index entry.
  HidingView view(s.g);
  view.hidden_nodes = {s.p[1].value};
  const ExecContext ctx = layout_of({"n"});
  const ast::Expr four = parse_expr("4");
  NodeIndexRangeScan range("n", "P", "k", four, ast::ComparisonOperator::Gte);
  // Four entries satisfy k >= 4, and the three readable ones come out with no gap or early end at
  // the hidden one.
  EXPECT_EQ(node_ids(drain(range, view, ctx), 0), values({s.p[0], s.p[2], s.p[3]}));
  const ast::Expr five = parse_expr("5");
  NodeIndexScan exact("n", "P", "k", five);
  // The only matching entry is hidden, so the scan runs on to its end and does not fail.
  EXPECT_TRUE(drain(exact, view, ctx).empty());
}

// The index scans stand for a label scan and a filter on `n.k op value`:
// they give its nodes whatever the stored values (kinds the index orders
// apart, NaN, -0.0, integers and floats beyond 2^53, tagged temporal texts,
// lists) and whatever the value, with and without the index. The filter is
// also written with the value on the left.
TEST(NodeIndexScans, GiveTheNodesOfTheFilterTheyReplace) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Neighbouring values matter most here: int64 max converted to double rounds up to 2^63, the
  // float stored next to it, so a comparison through doubles would treat the two as equal. The
  // same holds for 2^53 + 1 and the float 2^53.
  const std::vector<PropertyValue> stored = {
      PropertyValue(false),
      PropertyValue(true),
      PropertyValue(-inf),
      PropertyValue(int64_t{-1}),
      PropertyValue(-0.0),
      PropertyValue(int64_t{0}),
      PropertyValue(0.0),
      PropertyValue(0.5),
      PropertyValue(int64_t{1}),
      PropertyValue(1.0),
      PropertyValue(int64_t{9007199254740992}),
      PropertyValue(int64_t{9007199254740993}),
      PropertyValue(9007199254740992.0),
      PropertyValue(std::numeric_limits<int64_t>::max()),
      PropertyValue(9223372036854775808.0),
      PropertyValue(inf),
      PropertyValue(nan),
      PropertyValue(-nan),
      PropertyValue(""),
      PropertyValue("a"),
      PropertyValue("b"),
      PropertyValue("__cypher_date:2024-03-05"),
      PropertyValue(core::PropertyList{PropertyValue(int64_t{1})}),
  };
  // Most probes equal a stored value and so test the edge of a range. "ab" is stored nowhere and
  // falls between "a" and "b", so a range has to start or stop between two entries.
  const std::vector<CypherValue> probes = {
      CypherValue(),
      CypherValue(false),
      CypherValue(true),
      CypherValue(-inf),
      CypherValue(int64_t{-1}),
      CypherValue(int64_t{0}),
      CypherValue(-0.0),
      CypherValue(0.5),
      CypherValue(int64_t{1}),
      CypherValue(int64_t{9007199254740993}),
      CypherValue(9007199254740992.0),
      CypherValue(std::numeric_limits<int64_t>::max()),
      CypherValue(9223372036854775808.0),
      CypherValue(inf),
      CypherValue(nan),
      CypherValue(std::string()),
      CypherValue(std::string("a")),
      CypherValue(std::string("ab")),
      CypherValue(std::string("__cypher_date:2024-03-05")),
      CypherValue(CypherList{CypherValue(int64_t{1})}),
  };
  using Op = ast::ComparisonOperator;
  // One comparison in three forms: the operator given to the scan, the predicate with the property
  // on the left, and the same with the sides swapped. Swapping turns the operator round, so `n.k <
  // $v` becomes `$v > n.k`.
  struct Form {
    Op op;
    const char* filter;
    const char* mirrored;
  };
  const Form forms[] = {
      {Op::Eq, "n.k = $v", "$v = n.k"},    {Op::Lt, "n.k < $v", "$v > n.k"},
      {Op::Lte, "n.k <= $v", "$v >= n.k"}, {Op::Gt, "n.k > $v", "$v < n.k"},
      {Op::Gte, "n.k >= $v", "$v <= n.k"},
  };
  const ExecContext ctx = layout_of({"n"});
  // The second round leaves out the index, which sends the same scans down their label fallback.
  for (const bool indexed : {true, false}) {
    GraphStore g;
    for (const PropertyValue& value : stored) add_node(g, {"P"}, PropertyMap({{"k", value}}));
    // Two nodes that no scan may return: one :P without k, whose comparison is null, and one :Q
    // with a matching k but the wrong label.
    add_node(g, {"P"});
    add_node(g, {"Q"}, PropertyMap({{"k", PropertyValue(int64_t{1})}}));
    if (indexed) {
      ASSERT_TRUE(g.create_index("pk", "P", "k").has_value());
    }
    for (const CypherValue& probe : probes) {
      ValueMap params;
      params.emplace("v", probe);
      // A scope for each probe, kept open over the scans and the filters alike, since both read
      // `$v` from it.
      frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(std::move(params)));
      const ast::Expr value = parse_expr("$v");
      for (const Form& form : forms) {
        const std::string what =
            fmt::format("{} with v = {}, indexed: {}", form.filter, probe.fmt_debug(), indexed);
        std::vector<uint64_t> scanned;
        // Equality and ranges are separate operators, and the range scan refuses Eq, so the form
        // decides which one is built.
        if (form.op == Op::Eq) {
          NodeIndexScan scan("n", "P", "k", value);
          scanned = sorted(node_ids(drain(scan, g, ctx), 0));
        } else {
          NodeIndexRangeScan scan("n", "P", "k", value, form.op);
          // Sorted, because an index answers in key order and the filter in label scan order; only
          // the set of nodes has to agree.
          scanned = sorted(node_ids(drain(scan, g, ctx), 0));
        }
        for (const char* predicate : {form.filter, form.mirrored}) {
          const planner::LogicalPlan filter(planner::LogicalPlan::Filter{
              parse_expr(predicate), planner::PlanBox(planner::LogicalPlan(
                                         planner::LogicalPlan::AllNodesScan{"n", std::string("P")}))});
          EXPECT_EQ(scanned, sorted(node_ids(drain(*operators::build_operator(filter), g, ctx), 0)))
              << what << " against " << predicate;
        }
      }
    }
  }
}

// Checks that each plan node's fields reach its operator. The probe 6 tells the scans apart: all
// four :P nodes for the label, p[2] alone for equality, and p[2] with p[3] for Gte.
TEST(BuildOperator, ScansComeFromTheirPlanNodes) {
  ScanGraph s;
  const ExecContext ctx = layout_of({"n"});
  const planner::LogicalPlan all(planner::LogicalPlan::AllNodesScan{"n", std::string("P")});
  const planner::LogicalPlan exact(planner::LogicalPlan::NodeIndexScan{"n", "P", "k", parse_expr("6")});
  const planner::LogicalPlan range(
      planner::LogicalPlan::NodeIndexRangeScan{"n", "P", "k", ast::ComparisonOperator::Gte, parse_expr("6")});
  EXPECT_EQ(drain(*operators::build_operator(all), s.g, ctx).size(), 4u);
  EXPECT_EQ(node_ids(drain(*operators::build_operator(exact), s.g, ctx), 0), values({s.p[2]}));
  EXPECT_EQ(node_ids(drain(*operators::build_operator(range), s.g, ctx), 0), values({s.p[2], s.p[3]}));
}

}  // namespace
}  // namespace cypher::operators::scan::tests::node_scans_test
