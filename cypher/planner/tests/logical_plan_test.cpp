/*
 * Checks the logical plan tree as a value: its kind numbers and names, copying, comparison,
 * optional fields, children and the variables it binds. Trees are put together by hand from the
 * leaves up, with box wrapping a plan as the input of the next operator, so the planner itself is
 * not run. Copies must share no node with their source, since tests alter or release one tree and
 * then compare the other.
 */
#include <gtest/gtest.h>

#include <memory>

#include "cypher/name_set.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/planner/tests/plan_builders.h"

namespace cypher::planner::tests::logical_plan_test {
namespace {

using namespace testing;

TEST(LogicalPlanTest, KindNumbersAndNames) {
  // Each row gives a plan, its kind number and its display name. The last two rows share kind 40
  // and differ only in the flag before the input, which selects the name; code that must tell them
  // apart cannot go by kind alone.
  const std::pair<LogicalPlan, std::pair<int, const char*>> cases[] = {
      {scan("n"), {0, "AllNodesScan"}},
      {L::ExpandAll{"a", "r", "b", {}, {}, std::nullopt, box(empty_row())}, {2, "Expand(All)"}},
      {L::ExpandInto{"a", "r", "b", {}, {}, std::nullopt, box(empty_row())}, {3, "Expand(Into)"}},
      {L::ExpandBoth{"a", "r", "b", {}, {}, std::nullopt, box(empty_row())}, {4, "Expand(Both)"}},
      {filter(empty_row(), var("x")), {6, "Filter"}},
      {L::Union{box(empty_row()), box(empty_row()), true}, {12, "Union"}},
      {L::OptionalExpand{box(empty_row()), box(empty_row()), {}}, {21, "OptionalExpand"}},
      {L::ProcedureCall{"p", std::nullopt, {}, box(empty_row())}, {26, "ProcedureCall"}},
      {empty_row(), {27, "EmptyRow"}},
      {L::CreateIndex{"i", "L", "p"}, {30, "CreateIndex"}},
      {L::ShowConstraints{}, {38, "ShowConstraints"}},
      {L::ShortestPath{"a", "b", {}, ast::Direction::Both, 1, 4294967295, {}, {}, false, box(empty_row())},
       {40, "ShortestPath"}},
      {L::ShortestPath{"a", "b", {}, ast::Direction::Both, 1, 4294967295, {}, {}, true, box(empty_row())},
       {40, "AllShortestPaths"}},
  };
  for (const auto& [plan, expected] : cases) {
    EXPECT_EQ(static_cast<int>(plan.kind()), expected.first) << expected.second;
    EXPECT_EQ(plan.display_name(), expected.second);
  }
  EXPECT_EQ(plan_kind_name(PlanKind::NodeIndexRangeScan), "NodeIndexRangeScan");
  EXPECT_EQ(static_cast<int>(PlanKind::WeightedShortestPath), 39);
  // Ties the count to the last kind: ShortestPath is 40 above, so kPlanKindCount is 41, and a kind
  // appended after it makes this line fail.
  EXPECT_EQ(plan_kind_name(static_cast<PlanKind>(kPlanKindCount - 1)), "ShortestPath");
}

TEST(LogicalPlanTest, CopiesAreDeepAndIndependent) {
  // Held by pointer so that the source can be destroyed while its copy lives on. Expressions sit
  // at several levels of the tree, so a part that was shared or lost in copying would show.
  auto source = std::make_unique<LogicalPlan>(
      L::Projection{{ast::ProjectionItem{expr("a.name + 1"), "x", "a.name + 1"}},
                    true,
                    expr("x > 1"),
                    box(filter(expand(scan("a"), "a", "r", "b"), expr("b.k IN [1, 2]")))});
  LogicalPlan copy = source->clone();
  EXPECT_EQ(copy, *source);
  // A second copy, taken before the release, gives the check something to compare with once the
  // source is gone.
  const LogicalPlan expected = copy;
  source.reset();  // releasing the source leaves the copy intact
  EXPECT_EQ(copy, expected);

  // Changing the copy deep down leaves the original alone.
  LogicalPlan changed = expected;
  auto& projection = *changed.get_if<L::Projection>();
  // get_if points into the node itself, so this write changes the tree in place, at the third
  // level below projection and filter.
  projection.input->get_if<L::Filter>()->input->get_if<L::ExpandAll>()->to = "c";
  EXPECT_NE(changed, expected);
  EXPECT_EQ(expected.get_if<L::Projection>()->input->get_if<L::Filter>()->input->get_if<L::ExpandAll>()->to,
            "b");
}

TEST(LogicalPlanTest, OptionalFieldsStayAbsent) {
  LogicalPlan one_hop = expand(empty_row(), "a", "r", "b");
  // A single hop has no range at all, which is not the same as a range with an open upper end,
  // such as the {2, nullopt} below.
  EXPECT_FALSE(one_hop.clone().get_if<L::ExpandAll>()->range);

  L::ExpandAll var_length{"a", "r", "b", {"T"}, {"q"}, ast::HopRange{2, std::nullopt}, box(empty_row())};
  // This copy needs a name because `range` refers into it over several statements; a temporary
  // clone, as used above, ends with its own statement.
  LogicalPlan copy = LogicalPlan(var_length).clone();
  const auto& range = copy.get_if<L::ExpandAll>()->range;
  ASSERT_TRUE(range);
  EXPECT_EQ(range->min, 2u);
  EXPECT_FALSE(range->max);

  // A call without an argument list and one with an empty list are different plans; copying and
  // comparison must both keep the difference.
  LogicalPlan no_args = L::ProcedureCall{"p", std::nullopt, {}, box(empty_row())};
  LogicalPlan empty_args = L::ProcedureCall{"p", std::vector<ast::Expr>{}, {}, box(empty_row())};
  EXPECT_FALSE(no_args.clone().get_if<L::ProcedureCall>()->args);
  ASSERT_TRUE(empty_args.clone().get_if<L::ProcedureCall>()->args);
  EXPECT_TRUE(empty_args.clone().get_if<L::ProcedureCall>()->args->empty());
  EXPECT_NE(no_args, empty_args);

  LogicalPlan sfp = L::ScanFilterProject{"n", "L", std::nullopt, {}, false, std::nullopt};
  EXPECT_FALSE(sfp.clone().get_if<L::ScanFilterProject>()->limit);
  // A limit of 0 is a real limit and must not compare equal to an absent one.
  LogicalPlan limited = L::ScanFilterProject{"n", "L", std::nullopt, {}, false, 0};
  EXPECT_NE(sfp, limited);
}

TEST(LogicalPlanTest, UnionChainKeepsShapeAndFlags) {
  // The first two branches form a union that is the left input of the top one. A copy must keep
  // this nesting and the flag at both levels.
  LogicalPlan plan = L::Union{box(L::Union{box(scan("a")), box(scan("b")), true}), box(scan("c")), true};
  LogicalPlan copy = plan.clone();
  const auto* top = copy.get_if<L::Union>();
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->all);
  EXPECT_EQ(top->right->get_if<L::AllNodesScan>()->variable, "c");
  const auto* inner = top->left->get_if<L::Union>();
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->all);
  EXPECT_EQ(inner->left->get_if<L::AllNodesScan>()->variable, "a");
}

// Plans grow with the number of clauses and hops, which nothing bounds: a
// chain of 200,000 nodes must copy, compare and release without deep recursion.
TEST(LogicalPlanTest, DeepChainsWithoutRecursion) {
  constexpr int kDepth = 200'000;
  LogicalPlan plan = empty_row();
  // Every 16th step, from i = 0, adds an OptionalExpand: 12,500 of them among 187,500 filters.
  // Their second input makes the walks handle side branches too, while the chain itself runs
  // through the first input.
  for (int i = 0; i < kDepth; ++i)
    plan = i % 16 != 0 ? filter(std::move(plan), var("x"))
                       : L::OptionalExpand{box(std::move(plan)), box(scan("m")), {"m"}};
  LogicalPlan copy = plan;
  EXPECT_EQ(copy, plan);
  // Follows the first child in a loop down to the EmptyRow and replaces it in place, so a
  // comparison has to get through the whole chain to find the difference.
  LogicalPlan* bottom = &copy;
  while (bottom->children().count > 0) bottom = &**bottom->children().items[0];
  *bottom = scan("z");  // a difference at the far end
  EXPECT_NE(copy, plan);
  NameSet names;
  plan.bound_variables(names);
  // Only m is bound: each OptionalExpand declares that same name, and filters and EmptyRow add
  // none.
  EXPECT_EQ(names.size(), 1u);
}

TEST(LogicalPlanTest, BoundVariables) {
  // Sorting gives the set a fixed order, so the expected lists below must be written in sorted
  // order.
  auto names_of = [](const LogicalPlan& plan) {
    NameSet names;
    plan.bound_variables(names);
    std::vector<std::string> out(names.begin(), names.end());
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // A union reports the names of its left side only.
  EXPECT_EQ(names_of(L::Union{box(scan("a")), box(scan("b")), false}), V{"a"});
  // An aggregation hides its input, so n is gone. A column goes by its alias if it has one, as n.x
  // does with x, and otherwise by its expression, as in k and count(*).
  EXPECT_EQ(names_of(L::EagerAggregation{{ast::ProjectionItem{var("k"), std::nullopt, std::nullopt},
                                          ast::ProjectionItem{expr("n.x"), "x", std::nullopt}},
                                         {ast::ProjectionItem{expr("count(*)"), std::nullopt, std::nullopt}},
                                         box(scan("n"))}),
            (V{"count(*)", "k", "x"}));
  // The optional side is not walked: z, r and y stay out, and the declared b and r2 stand in for
  // it.
  EXPECT_EQ(names_of(L::OptionalExpand{box(scan("a")), box(expand(scan("z"), "z", "r", "y")), {"b", "r2"}}),
            (V{"a", "b", "r2"}));
  EXPECT_EQ(names_of(L::CartesianProduct{box(scan("a")), box(expand(scan("b"), "b", "r", "c"))}),
            (V{"a", "b", "c", "r"}));
  EXPECT_EQ(names_of(L::Projection{{ast::ProjectionItem{var("a"), std::nullopt, "a"},
                                    ast::ProjectionItem{var("a"), "b", std::nullopt}},
                                   false,
                                   std::nullopt,
                                   box(scan("a"))}),
            (V{"a", "b"}));
  // Only the two ends are reported; r is not.
  EXPECT_EQ(names_of(L::BindPathEndpoints{"r", "x", "y", ast::Direction::Outgoing, box(empty_row())}),
            (V{"x", "y"}));
  // A yielded column is bound under its new name, o and not out, and the input's n stays visible.
  EXPECT_EQ(names_of(L::ProcedureCall{"p", std::nullopt, {YieldColumn{"out", "o"}}, box(scan("n"))}),
            (V{"n", "o"}));
  EXPECT_EQ(names_of(L::WeightedShortestPath{
                "a", "b", {}, ast::Direction::Both, "w", "p", std::nullopt, "c", box(empty_row())}),
            (V{"a", "b", "c", "p"}));
  EXPECT_EQ(names_of(L::ShortestPath{
                "a", "b", {}, ast::Direction::Both, 1, 4, std::nullopt, "rs", false, box(empty_row())}),
            (V{"a", "b", "rs"}));
  // The inner node has no variable and adds nothing, but the walk goes on through it to the Unwind
  // and finds u; l is merely read.
  EXPECT_EQ(names_of(L::CreateNode{
                "n",
                {},
                std::nullopt,
                box(L::CreateNode{
                    std::nullopt, {}, std::nullopt, box(L::Unwind{var("l"), "u", box(empty_row())})})}),
            (V{"n", "u"}));
  EXPECT_EQ(names_of(L::NodeIndexRangeScan{"n", "L", "p", ast::ComparisonOperator::Gt, var("v")}), V{"n"});
  EXPECT_EQ(names_of(L::ShowIndexes{}), V{});
}

TEST(LogicalPlanTest, Children) {
  LogicalPlan optional = L::OptionalExpand{box(scan("a")), box(scan("b")), {}};
  auto children = optional.children();
  ASSERT_EQ(children.count, 2u);
  // items holds pointers to boxes, hence one dereference for the pointer and another for the box.
  EXPECT_EQ((*children.items[0])->get_if<L::AllNodesScan>()->variable, "a");
  EXPECT_EQ((*children.items[1])->get_if<L::AllNodesScan>()->variable, "b");
  // A plan without inputs reports a count of 0, so loops over children must go by count.
  LogicalPlan leaf = L::DropIndex{"i"};
  EXPECT_EQ(leaf.children().count, 0u);
}

}  // namespace
}  // namespace cypher::planner::tests::logical_plan_test
