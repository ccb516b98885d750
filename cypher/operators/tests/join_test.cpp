/*
 * Exercises the cartesian product and the hash join as built from logical plans, mostly over small
 * graphs whose :L and :R nodes carry a property `v`. The product is tested for its own order and
 * memory use, and under an equality filter it also supplies the rows the hash join has to
 * reproduce. The memory tests put a query context with a chosen budget around the operator and
 * read the amount used between pulls. Key hashing is checked directly through join_hash, because a
 * wrong hash would show in a join only as missing rows or lost speed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/join/cartesian_product.h"
#include "cypher/operators/join/hash_join.h"
#include "cypher/operators/tests/operator_fixture.h"
#include "cypher/value_order.h"

namespace cypher::operators::join::tests::join_test {
namespace {

using namespace operators::testing;
using namespace value_builders;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// Rows whose `variable` slot holds the node of each value; the nodes carry
// the value as property "v" (null: no property).
struct Side {
  std::string label;
  // In the order of the values passed to add_side, so nodes[i] carries values[i].
  std::vector<NodeId> nodes;
};

Side add_side(GraphStore& g, std::string label, const std::vector<core::PropertyValue>& values) {
  Side side{label, {}};
  for (const core::PropertyValue& v : values) {
    PropertyMap props;
    // Leaving the property out makes `a.v` evaluate to null for this node, which is how the tests
    // get null join keys.
    if (!v.is_null()) props.set("v", v);
    side.nodes.push_back(add_node(g, {label}, std::move(props)));
  }
  return side;
}

// The variable must be one of the layout's names, since the scan writes its node into that
// variable's slot.
LogicalPlan scan_of(std::string variable, std::string label) {
  return LogicalPlan::AllNodesScan{std::move(variable), std::move(label)};
}

// The :L nodes a joined to the :R nodes b where a.v = b.v.
LogicalPlan join_on_v() {
  // Keys pair up by position: lk[i] is evaluated on left rows and compared with rk[i] on right
  // rows, so both lists need the same length and order.
  std::vector<ast::Expr> lk, rk;
  lk.push_back(parse_expr("a.v"));
  rk.push_back(parse_expr("b.v"));
  return LogicalPlan::HashJoin{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R")), lk, rk};
}

TEST(CartesianProduct, LeftMajorAndRightCellsOverLeftOnes) {
  GraphStore g;
  const Side left = add_side(g, "L", {core::PropertyValue(int64_t{1}), core::PropertyValue(int64_t{2})});
  const Side right = add_side(
      g, "R",
      {core::PropertyValue(int64_t{1}), core::PropertyValue(int64_t{2}), core::PropertyValue(int64_t{3})});
  const ExecContext ctx = layout_of({"a", "b"});
  const LogicalPlan plan(
      LogicalPlan::CartesianProduct{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R"))});
  auto op = operators::build_operator(plan);
  const auto rows = drain(*op, g, ctx);
  ASSERT_EQ(rows.size(), 6u);
  // The left row changes slowest. Row 4, for example, pairs left node 4 / 3 = 1 with right node 4
  // % 3 = 1.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(rows[i][0].as_node_ref(), left.nodes[i / 3]);
    EXPECT_EQ(rows[i][1].as_node_ref(), right.nodes[i % 3]);
  }
  // An empty side gives nothing.
  const LogicalPlan none(
      LogicalPlan::CartesianProduct{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "Nope"))});
  EXPECT_TRUE(drain(*operators::build_operator(none), g, ctx).empty());
  // A right row's non-null cell replaces the left one; a null keeps it.
  frame::Frame l = frame::take_row_sized(2);
  l[0] = frame::FrameValue::from_value(CypherValue(int64_t{1}));
  l[1] = frame::FrameValue::from_value(CypherValue("left"));
  // Slot 0 of the right row is not written and stays null, so the left 1 survives there; slot 1 is
  // set on both sides and the right list wins over "left".
  frame::Frame r = frame::take_row_sized(2);
  r[1] = frame::FrameValue::from_value(L({2}));
  const frame::Frame both = combine_rows(l, r);
  EXPECT_EQ(both[0].as_int(), 1);
  EXPECT_EQ(both[1].to_value().fmt_debug(), L({2}).fmt_debug());
}

// A product of 300 by 300 rows holds its 300 right rows, charged to the
// query's budget, never its left rows (pulled one at a time) or the 90,000
// combined ones; a right side past the budget stops it with the Memory
// kind, and what it charged goes back when it goes.
TEST(CartesianProduct, HoldsAndChargesItsRightSideOnly) {
  GraphStore g;
  const std::vector<core::PropertyValue> values(300, core::PropertyValue(int64_t{1}));
  (void)add_side(g, "L", values);
  (void)add_side(g, "R", values);
  const ExecContext ctx = layout_of({"a", "b"});
  // The reference rows are drained before a query context is installed, so they do not count
  // against the budgets tested below.
  const auto left = drain(*operators::build_operator(scan_of("a", "L")), g, ctx);
  const auto right = drain(*operators::build_operator(scan_of("b", "R")), g, ctx);
  const LogicalPlan plan(
      LogicalPlan::CartesianProduct{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R"))});
  const uint64_t inputs = 300 * frame::row_bytes(right[0]);
  // The first budget fits the right side exactly, so a single further charged row would fail it;
  // the second is one byte short and must fail.
  for (const uint64_t budget : {inputs, inputs - 1}) {
    // The context is held outside the inner block so that its budget can still be read once the
    // operator is gone.
    auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, budget);
    {
      const frame::QueryContextScope scope(context);
      // Declared after the scope and so destroyed before it: the operator gives back its charge
      // while the query context is still in place.
      auto op = operators::build_operator(plan);
      size_t rows = 0;
      for (;;) {
        auto row = op->next(g, ctx);
        // The short budget fails on the very first pull, because the right side is gathered in
        // full before a row can come out.
        if (budget < inputs) {
          ASSERT_FALSE(row);
          EXPECT_EQ(row.error().kind(), QueryError::Kind::Memory);
          break;
        }
        ASSERT_TRUE(row) << row.error().message();
        if (!*row) break;
        // Row 301, for example, is left row 301 / 300 = 1 with right row 301 % 300 = 1, the same
        // left-major order as in the small product.
        EXPECT_EQ((**row)[0].as_node_ref(), left[rows / 300][0].as_node_ref());
        EXPECT_EQ((**row)[1].as_node_ref(), right[rows % 300][1].as_node_ref());
        // The figure stays the same for all 90,000 rows; it would move if left rows or combined
        // rows were charged as well.
        EXPECT_EQ(context->memory_budget().used(), inputs);
        ++rows;
      }
      if (budget == inputs) {
        EXPECT_EQ(rows, 90000u);
        // At its end it gives the inputs back at once and stays at the end.
        EXPECT_EQ(context->memory_budget().used(), 0u);
        auto again = op->next(g, ctx);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
      }
    }
    // Holds for both budgets: a product that failed half way through gathering its right side also
    // has to return what it had charged.
    EXPECT_EQ(context->memory_budget().used(), 0u);
  }
}

// A join of 300 by 300 rows with one key holds both inputs while it joins
// them, then the 90,000 joined rows, charged to the query's budget: a
// budget short of the inputs, or of the joined rows, stops it with the
// Memory kind; at its end the charge goes back.
TEST(HashJoin, ChargesItsInputsAndItsRows) {
  GraphStore g;
  // One shared key value makes every left row match every right row, the largest result that 300
  // by 300 rows can give.
  const std::vector<core::PropertyValue> values(300, core::PropertyValue(int64_t{1}));
  (void)add_side(g, "L", values);
  (void)add_side(g, "R", values);
  const ExecContext ctx = layout_of({"a", "b"});
  const LogicalPlan plan = join_on_v();
  const auto joined = drain(*operators::build_operator(plan), g, ctx);
  ASSERT_EQ(joined.size(), 90000u);
  // The 600 are 300 left and 300 right rows. They are costed like a joined row, as the scans fill
  // rows of the same two-slot layout.
  const uint64_t inputs = 600 * frame::row_bytes(joined[0]);
  const uint64_t rows = 90000 * frame::row_bytes(joined[0]);
  // The joined rows cost 150 times the inputs. So `inputs - 1` fails while the inputs are
  // gathered, `rows - 1` has ample room for the inputs but not for the result, and `inputs + rows`
  // has room for both at once.
  for (const uint64_t budget : {inputs - 1, rows - 1, inputs + rows}) {
    auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, budget);
    {
      const frame::QueryContextScope scope(context);
      auto op = operators::build_operator(plan);
      // The whole join happens in the first pull, which is why both short budgets fail here and
      // not at some later row.
      auto first = op->next(g, ctx);
      if (budget < inputs + rows) {
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind(), QueryError::Kind::Memory);
        continue;
      }
      ASSERT_TRUE(first) << first.error().message();
      // After one row has been handed out, the full result is still charged. The check is a lower
      // bound, so it leaves open whether anything else is charged at that moment.
      EXPECT_GE(context->memory_budget().used(), rows);
      const auto rest = operators::drain_rows(*op, g, ctx);
      ASSERT_TRUE(rest) << rest.error().message();
      // One row was already taken by the first pull. Draining to the end releases the charge while
      // the operator is still alive, which the next line checks.
      EXPECT_EQ(rest->size(), 90000u - 1);
      EXPECT_EQ(context->memory_budget().used(), 0u);
    }
    EXPECT_EQ(context->memory_budget().used(), 0u);
  }
}

// Right key 1 matches two left nodes, 3 matches none and 2 matches one, which gives three rows.
// The repeated left key is what makes the order among matches visible.
TEST(HashJoin, FollowsTheRightInputThenLeftOrder) {
  GraphStore g;
  const Side left = add_side(
      g, "L",
      {core::PropertyValue(int64_t{1}), core::PropertyValue(int64_t{2}), core::PropertyValue(int64_t{1})});
  const Side right = add_side(
      g, "R",
      {core::PropertyValue(int64_t{1}), core::PropertyValue(int64_t{3}), core::PropertyValue(int64_t{2})});
  const ExecContext ctx = layout_of({"a", "b"});
  const LogicalPlan plan = join_on_v();
  const auto rows = drain(*operators::build_operator(plan), g, ctx);
  // Right rows in scan order, each with its matches in left scan order.
  const auto key = [&](NodeId id) { return *g.node_property(id, "v").value()->get_if<int64_t>(); };
  // The right label is the outer loop, the reverse of the product's order. Both loops take the
  // graph's own label order, so the test does not rely on insertion order.
  std::vector<std::pair<NodeId, NodeId>> want;
  for (NodeId r : g.nodes_by_label("R"))
    for (NodeId l : g.nodes_by_label("L"))
      if (key(l) == key(r)) want.emplace_back(l, r);
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(want.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0].as_node_ref(), want[i].first) << i;
    EXPECT_EQ(rows[i][1].as_node_ref(), want[i].second) << i;
  }
  (void)left;
  (void)right;
}

// Compares the join with its definition: a filter on the key equality over the product. Random
// values from a small pool make matches frequent, with 64 candidate pairs for each seed.
TEST(HashJoin, GivesTheRowsOfTheEqualityFilterOverTheProduct) {
  using core::PropertyValue;
  // Holds values that are equal across types, such as 1 and 1.0 or 0 and -0.0, and ones that match
  // nothing, NaN and null. 9007199254740993 is 2^53 + 1, which a double cannot hold: converted, it
  // becomes 9007199254740992.0, so a comparison made through doubles would wrongly join the two.
  const std::vector<PropertyValue> pool = {PropertyValue(int64_t{1}),
                                           PropertyValue(1.0),
                                           PropertyValue(0.5),
                                           PropertyValue(-0.0),
                                           PropertyValue(int64_t{0}),
                                           PropertyValue(std::nan("")),
                                           PropertyValue(),
                                           PropertyValue("a"),
                                           PropertyValue("A"),
                                           PropertyValue(1.0e19),
                                           PropertyValue(int64_t{9007199254740993}),
                                           PropertyValue(9007199254740992.0),
                                           PropertyValue(true),
                                           PropertyValue(core::PropertyList{PropertyValue(int64_t{1})}),
                                           PropertyValue(core::PropertyList{PropertyValue(1.0)})};
  const ExecContext ctx = layout_of({"a", "b"});
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // The seed is fixed and the raw generator output is used without a distribution, so a failing
    // seed draws the same values on each run.
    std::mt19937 rng(seed);
    GraphStore g;
    std::vector<PropertyValue> lv, rv;
    for (int i = 0; i < 8; ++i) lv.push_back(pool[rng() % pool.size()]);
    for (int i = 0; i < 8; ++i) rv.push_back(pool[rng() % pool.size()]);
    for (size_t i = 0; i < lv.size(); ++i) {
      // The second key has just the values 0 and 1, so that pairs equal on `v` are sometimes kept
      // and sometimes rejected by `w`.
      PropertyMap props({{"w", PropertyValue(static_cast<int64_t>(rng() % 2))}});
      if (!lv[i].is_null()) props.set("v", lv[i]);
      add_node(g, {"L"}, std::move(props));
    }
    for (size_t i = 0; i < rv.size(); ++i) {
      PropertyMap props({{"w", PropertyValue(static_cast<int64_t>(rng() % 2))}});
      if (!rv[i].is_null()) props.set("v", rv[i]);
      add_node(g, {"R"}, std::move(props));
    }
    for (int keys = 1; keys <= 2; ++keys) {
      std::vector<ast::Expr> lk, rk;
      lk.push_back(parse_expr("a.v"));
      rk.push_back(parse_expr("b.v"));
      std::string predicate = "a.v = b.v";
      // The second round adds a key to both lists and the same condition to the predicate; the two
      // must change together or the comparison means nothing.
      if (keys == 2) {
        lk.push_back(parse_expr("a.w"));
        rk.push_back(parse_expr("b.w"));
        predicate += " AND a.w = b.w";
      }
      const LogicalPlan join(
          LogicalPlan::HashJoin{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R")), lk, rk});
      const LogicalPlan product(
          LogicalPlan::CartesianProduct{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R"))});
      const ast::Expr filter = parse_expr(predicate);
      // The local variable `filter` does not hide the namespace here, as a name before `::` is
      // looked up among namespaces and types only.
      filter::Filter plain(operators::build_operator(product), filter);
      auto want = texts(drain(plain, g, ctx));
      auto got = texts(drain(*operators::build_operator(join), g, ctx));
      // The product runs left-major and the join follows its right input, so the rows are compared
      // as sorted texts. Duplicates remain in the lists, so a row given too often would be
      // noticed.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "seed " << seed << " keys " << keys;
    }
  }
}

// The table only narrows the candidates, so what matters is that values `=`
// calls equal hash alike (or the join would miss rows) and that values of
// every kind spread (or the join would compare every pair): lists, maps,
// paths and temporal values used to share one hash per class.
TEST(HashJoin, KeysOfEveryKindHashByWhatTheyHold) {
  using core::EdgeId;
  // Hashes a key of one column. The result is optional: an empty one says that the key can match
  // nothing.
  auto hash_of = [](const CypherValue& v) { return join_hash(std::vector<CypherValue>{v}); };
  auto path = [](uint64_t a, uint64_t r, uint64_t b) {
    CypherPath p;
    p.nodes = {CypherValue(NodeId{a}), CypherValue(NodeId{b})};
    p.edges = {CypherValue(CypherEdgeRef{EdgeId{r}, core::EdgeTypeId{0}, NodeId{a}, NodeId{b}})};
    return CypherValue(std::move(p));
  };
  // Local time at half past the hour. The pair used below is 12:30 at +2 hours and 11:30 at +1
  // hour, both 10:30 UTC, so equal values with different fields have to hash alike.
  auto datetime = [](int64_t hour, int32_t offset_hours) {
    return CypherValue(
        CypherDateTime(ymd(2024, 5, 1), hms(static_cast<uint64_t>(hour), 30, 0), offset_hours * 3600));
  };
  // Pairs that `=` calls equal.
  const std::pair<CypherValue, CypherValue> equal[] = {
      {CypherValue(int64_t{1}), CypherValue(1.0)},
      {CypherValue(0.0), CypherValue(-0.0)},
      {L({CypherValue(int64_t{1}), CypherValue("a")}), L({CypherValue(1.0), CypherValue("a")})},
      {L({L({CypherValue(int64_t{2})})}), L({L({CypherValue(2.0)})})},
      {M({{"k", CypherValue(int64_t{1})}, {"l", L({})}}), M({{"k", CypherValue(1.0)}, {"l", L({})}})},
      {path(1, 7, 2), path(1, 7, 2)},
      {datetime(12, 2), datetime(11, 1)},  // one instant at two offsets
      {CypherValue(CypherTime{hms(12, 0, 0), 3600}), CypherValue(CypherTime{hms(11, 0, 0), 0})},
      {CypherValue(CypherDate{ymd(2024, 2, 29)}), CypherValue(CypherDate{ymd(2024, 2, 29)})},
      {CypherValue(CypherDuration{1, 2, 3}), CypherValue(CypherDuration{1, 2, 3})},
      {CypherValue(NodeId{5}), CypherValue(NodeId{5})},
  };
  // Equality is asserted first, so that a pair which `=` does not call equal cannot pass as an
  // example. The check for a hash matters too: two empty optionals would compare equal and hide a
  // kind that has no hash at all.
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(a.fmt_debug() + " = " + b.fmt_debug());
    ASSERT_TRUE(cypher_equals(a, b).as_bool());
    ASSERT_TRUE(hash_of(a).has_value());
    EXPECT_EQ(hash_of(a), hash_of(b));
  }
  // Values holding a null or a NaN equal nothing: no hash.
  EXPECT_FALSE(hash_of(L({CypherValue(int64_t{1}), CypherValue()})).has_value());
  // The NaN sits in a list inside a map, so the search for such values has to go down through
  // every level.
  EXPECT_FALSE(hash_of(M({{"k", L({CypherValue(std::nan(""))})}})).has_value());
  // A thousand different values of each kind take (almost) a thousand
  // hashes, even where they differ only deep inside.
  const std::function<CypherValue(int64_t)> kinds[] = {
      [](int64_t i) { return L({CypherValue(i)}); },
      [](int64_t i) {
        return L({CypherValue("x"), L({CypherValue(i)})});
      },
      [](int64_t i) {
        return M({{"k", CypherValue(i)}});
      },
      [&](int64_t i) { return path(1, static_cast<uint64_t>(i), 2); },
      [](int64_t i) { return CypherValue(CypherDate{*CalendarDate::from_days_since_epoch(i)}); },
      [](int64_t i) { return CypherValue(CypherLocalTime{static_cast<uint64_t>(i)}); },
      [](int64_t i) {
        return CypherValue(CypherTime{static_cast<uint64_t>(i), 0});
      },
      [](int64_t i) {
        return CypherValue(CypherLocalDateTime{ymd(2000, 1, 1), static_cast<uint64_t>(i)});
      },
      [](int64_t i) { return CypherValue(CypherDateTime(*CalendarDate::from_days_since_epoch(i), 0, 3600)); },
      [](int64_t i) {
        return CypherValue(CypherDuration{0, 0, i});
      },
  };
  for (const auto& make : kinds) {
    std::set<uint64_t> hashes;
    // Dereferencing is valid only because none of these values holds a null or a NaN, so each has
    // a hash.
    for (int64_t i = 0; i < 1000; ++i) hashes.insert(*hash_of(make(i)));
    // Up to ten of the thousand may be lost to collisions. A hash that looked only at the kind
    // would leave a set of size one.
    EXPECT_GE(hashes.size(), 990u) << make(0).fmt_debug();
  }
}

// Keys that are lists, maps and temporal values join as the equality
// filter over the product does.
TEST(HashJoin, StructuredKeysGiveTheRowsOfTheFilter) {
  using core::PropertyValue;
  GraphStore g;
  // Both sides get the same five values. Since 1 equals 1.0, those two give four pairs and the
  // other three values one each: seven rows for a key without a null.
  const std::vector<PropertyValue> values = {PropertyValue(int64_t{1}), PropertyValue(1.0),
                                             PropertyValue(2.5), PropertyValue("a"),
                                             PropertyValue(int64_t{3})};
  (void)add_side(g, "L", values);
  (void)add_side(g, "R", values);
  const ExecContext ctx = layout_of({"a", "b"});
  // The keys nest the property in lists and maps, so the integer and float match must also work
  // inside a structure. With `[a.v, null]` no pair is ever equal, so the join and the filter must
  // both come out empty.
  const std::pair<const char*, const char*> keys[] = {
      {"[a.v, [a.v]]", "[b.v, [b.v]]"},
      {"{k: a.v}", "{k: b.v}"},
      {"[a.v, null]", "[b.v, null]"},
      {"[a.v, date({year: 2020})]", "[b.v, date({year: 2020})]"},
  };
  for (const auto& [left_key, right_key] : keys) {
    std::vector<ast::Expr> lk, rk;
    lk.push_back(parse_expr(left_key));
    rk.push_back(parse_expr(right_key));
    const LogicalPlan join(
        LogicalPlan::HashJoin{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R")), lk, rk});
    const LogicalPlan product(
        LogicalPlan::CartesianProduct{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R"))});
    // The filter is put together from the very texts of the two join keys, so both plans evaluate
    // the same expressions.
    const ast::Expr filter = parse_expr(std::string(left_key) + " = " + right_key);
    filter::Filter plain(operators::build_operator(product), filter);
    auto want = texts(drain(plain, g, ctx));
    auto got = texts(drain(*operators::build_operator(join), g, ctx));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << left_key;
  }
}

// The left key divides by `a.v`, which is 0, so evaluating it fails. With a right row present that
// failure must end the query.
TEST(HashJoin, KeyErrorsFailOnlyWhenRowsCouldJoin) {
  GraphStore g;
  add_side(g, "L", {core::PropertyValue(int64_t{0})});
  add_side(g, "R", {core::PropertyValue(int64_t{1})});
  const ExecContext ctx = layout_of({"a", "b"});
  std::vector<ast::Expr> lk, rk;
  lk.push_back(parse_expr("1 / a.v"));
  rk.push_back(parse_expr("b.v"));
  const LogicalPlan join(
      LogicalPlan::HashJoin{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "R")), lk, rk});
  auto op = operators::build_operator(join);
  // drain_rows hands the error back as a result, which lets the test look at it.
  EXPECT_FALSE(operators::drain_rows(*op, g, ctx).has_value());
  // The same failing key against a label without nodes: no pair exists, so the answer is an empty
  // result and not the error. The filter over an empty product would not evaluate its predicate
  // either.
  const LogicalPlan empty(
      LogicalPlan::HashJoin{PlanBox(scan_of("a", "L")), PlanBox(scan_of("b", "Nope")), lk, rk});
  EXPECT_TRUE(drain(*operators::build_operator(empty), g, ctx).empty());
}

}  // namespace
}  // namespace cypher::operators::join::tests::join_test
