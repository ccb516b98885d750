#pragma once

// Query texts planned and optimised against a graph, printed, for table
// tests: the printed plan (generated numbers made relative, as in the
// planner's tests) is what a case asserts.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/store.h"
#include "cypher/optimizer/optimize.h"
#include "cypher/planner/tests/plan_text.h"

namespace cypher::optimizer::testing {

using planner::testing::PlanCase;

// The optimised plan's text, or "error: <message>".
inline std::string optimized_text(std::string_view query, const core::graph::GraphAccess& graph,
                                  const planner::IndexCatalog& catalog = planner::IndexCatalog()) {
  auto plan = planner::testing::plan_query(query, catalog);
  if (!plan) return "error: " + plan.error().message();
  return planner::testing::relative_names(planner::print_plan(optimize(std::move(*plan), graph, catalog)));
}

// The planned query after the given rules, each applied as one pass in
// order.
inline std::string rules_text(std::string_view query, std::initializer_list<RewriteRule> rules,
                              const planner::IndexCatalog& catalog = planner::IndexCatalog()) {
  auto plan = planner::testing::plan_query(query, catalog);
  if (!plan) return "error: " + plan.error().message();
  planner::LogicalPlan p = std::move(*plan);
  for (const RewriteRule& rule : rules) p = apply_rule(std::move(p), rule);
  return planner::testing::relative_names(planner::print_plan(p));
}

template <size_t N>
void expect_optimized(const PlanCase (&cases)[N], const core::graph::GraphAccess& graph,
                      const planner::IndexCatalog& catalog = planner::IndexCatalog()) {
  for (const PlanCase& c : cases)
    EXPECT_EQ("\n" + optimized_text(c.query, graph, catalog), c.plan) << c.query;
}

// `count` nodes carrying `labels`, without properties.
inline void add_nodes(core::graph::GraphStore& graph, size_t count,
                      std::initializer_list<std::string_view> labels) {
  const std::vector<std::string_view> names(labels);
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(graph.create_node(names, {}).has_value());
}

// A catalog of the given (label, property) pairs.
inline planner::IndexCatalog catalog_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  planner::IndexCatalog catalog;
  for (const auto& [label, property] : pairs) catalog.insert(label, property);
  return catalog;
}

}  // namespace cypher::optimizer::testing
