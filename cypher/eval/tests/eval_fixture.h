#pragma once

// A small graph and a row to evaluate expressions against, shared by the
// evaluator, bytecode and differential tests.
//
// The graph: alice (:Person:Admin {name: 'alice', age: 30, kind: 'a'}),
// bob (:Person {name: 'bob', age: 40, kind: 5}), carl () with no properties,
// and alice-[:KNOWS {since: 2020}]->bob. The row binds
//   a, b, c: references to the three nodes; k: the relationship;
//   an, cn: alice and carl as full Node values; ke: the relationship as a
//   full Edge;
//   i = 7, f = 2.5, s = 'hello', t = true, nul = null, l = [1, 2, 3],
//   mp = {x: 1, y: 'z'}, d = date 2024-03-05.
// Parameters: $p = 1, $q = 'x', $ls = [1, null].

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/query_context.h"
#include "cypher/parser/parse.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/tests/value_builders.h"

namespace cypher::eval::testing {

using core::PropertyMap;
using core::PropertyValue;

// The expression of "RETURN <text>"; fails the test when it does not parse.
inline ast::Expr parse_expr(std::string_view text) {
  auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message());
  if (!parsed) return ast::Expr(ast::Expr::Literal{});
  auto& query = std::get<ast::Statement::Query>(parsed->statement.value);
  auto& items = std::get<ast::ProjectionItems::Explicit>(query.first.final_part.return_clause->items.value);
  return std::move(items.items.at(0).expr);
}

// Same kind and the same debug text: structural equality that tells -0.0
// from 0.0, an integer from a float and a reference from a full value, and
// takes NaN as equal to NaN.
inline bool same_value(const CypherValue& got, const CypherValue& want) {
  return got.kind() == want.kind() && got.fmt_debug() == want.fmt_debug();
}

class EvalGraph {
 public:
  EvalGraph() {
    using namespace value_builders;
    const std::string_view person_admin[] = {"Person", "Admin"};
    const std::string_view person[] = {"Person"};
    alice = store
                .create_node(person_admin, PropertyMap({{"name", PropertyValue("alice")},
                                                        {"age", PropertyValue(30)},
                                                        {"kind", PropertyValue("a")}}))
                .value();
    bob = store
              .create_node(person, PropertyMap({{"name", PropertyValue("bob")},
                                                {"age", PropertyValue(40)},
                                                {"kind", PropertyValue(5)}}))
              .value();
    carl = store.create_node({}, PropertyMap()).value();
    knows = store.create_edge(alice, bob, "KNOWS", PropertyMap({{"since", PropertyValue(2020)}})).value();
    const CypherEdgeRef knows_ref{knows, core::EdgeTypeId{*store.interner().lookup("KNOWS")}, alice, bob};
    bind("a", CypherValue(alice));
    bind("b", CypherValue(bob));
    bind("c", CypherValue(carl));
    bind("k", CypherValue(knows_ref));
    bind("an", stored_values::materialize(CypherValue(alice), store));
    bind("cn", stored_values::materialize(CypherValue(carl), store));
    bind("ke", stored_values::materialize(CypherValue(knows_ref), store));
    bind("i", CypherValue(7));
    bind("f", CypherValue(2.5));
    bind("s", CypherValue("hello"));
    bind("t", CypherValue(true));
    bind("nul", CypherValue());
    bind("l", L({1, 2, 3}));
    bind("mp", M({{"x", 1}, {"y", "z"}}));
    bind("d", CypherValue(CypherDate{ymd(2024, 3, 5)}));
    ValueMap params;
    params.emplace("p", CypherValue(1));
    params.emplace("q", CypherValue("x"));
    params.emplace("ls", L({1, nullptr}));
    context = std::make_shared<frame::QueryContext>(std::move(params));
  }

  // The layout of the row, extended by the variables `expr` binds.
  frame::FrameLayout layout_for(const ast::Expr& expr) const {
    frame::FrameLayout out = layout;
    out.add_expr_variables(expr);
    return out;
  }

  // The row for `layout`: the bound values, null in every other slot.
  frame::Frame row_for(const frame::FrameLayout& l) const {
    frame::Frame row = frame::take_row_sized(l.width());
    for (size_t i = 0; i < values.size(); ++i) row[i] = frame::FrameValue::from_value(values[i]);
    return row;
  }

  QueryExpected<CypherValue> eval(std::string_view text) const {
    const ast::Expr expr = parse_expr(text);
    const frame::FrameLayout l = layout_for(expr);
    const frame::Frame row = row_for(l);
    frame::QueryContextScope scope(context);
    return eval_expr(expr, row, store, l);
  }

  core::graph::GraphStore store;
  core::NodeId alice, bob, carl;
  core::EdgeId knows;
  frame::FrameLayout layout;
  std::vector<CypherValue> values;
  std::shared_ptr<frame::QueryContext> context;

 private:
  void bind(std::string name, CypherValue value) {
    layout.declare(std::move(name), 0);
    values.push_back(std::move(value));
  }
};

}  // namespace cypher::eval::testing
