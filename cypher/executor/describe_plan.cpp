/*
 * Turns a plan tree into nested maps, one per node, each with the keys operatorType, args and
 * children. describe_plan walks the tree with its own stack instead of recursion, so a deep plan
 * does not use up the call stack. For each node it calls node_args, which picks the fields to show
 * by the node's variant type and gathers them in an Args builder. The plan is only read, and no
 * operator is built.
 */
#include "cypher/executor/describe_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/util/overloaded.h"
#include "cypher/ast/debug_form.h"
#include "cypher/planner/pattern_chain.h"
#include "cypher/planner/plan_classification.h"

namespace cypher::executor {

namespace {

using planner::LogicalPlan;
using L = LogicalPlan;

// Gathers the entries for a single node. The helpers ending in _if leave the key out when there is
// nothing to show, so a reader of the result must take a missing key as unset, not expect a Null
// or an empty text.
class Args {
 public:
  void set(std::string key, CypherValue value) { map_.set(std::move(key), std::move(value)); }
  void text(std::string key, std::string_view value) { set(std::move(key), CypherValue(value)); }
  void text_if(std::string key, const std::optional<std::string>& value) {
    if (value) text(std::move(key), *value);
  }
  // Names keep their order: KNOWS and LIKES with the separator "|" become "KNOWS|LIKES".
  void join_if(std::string key, std::span<const std::string> names, std::string_view separator) {
    if (!names.empty()) text(std::move(key), fmt::format("{}", fmt::join(names, separator)));
  }
  // Stores true or nothing, never false. Where false should be visible too, as for the "all" of a
  // union, the caller uses set instead.
  void flag_if(std::string key, bool flag) {
    if (flag) set(std::move(key), CypherValue(true));
  }
  // Unlike join_if, this writes the key even when the list of names stays empty, and the value is
  // then an empty text.
  void columns(std::string key, const std::vector<ast::ProjectionItem>& items) {
    std::vector<std::string> names;
    planner::projection_column_names(items, names);
    text(std::move(key), fmt::format("{}", fmt::join(names, ", ")));
  }
  // fmt_debug appends to the text built so far, so a non-empty text means an expression came
  // before and a comma is due. An empty span still writes the key, with an empty text.
  void exprs(std::string key, std::span<const ast::Expr> exprs) {
    std::string out;
    for (const ast::Expr& e : exprs) {
      if (!out.empty()) out += ", ";
      ast::fmt_debug(out, e);
    }
    text(std::move(key), out);
  }
  // Views the one expression as a span of length 1, which avoids copying it into a container.
  void expr(std::string key, const ast::Expr& e) { exprs(std::move(key), std::span(&e, 1)); }

  // A template because the expand plan types are separate structs that merely share these field
  // names. An empty rel is left out.
  template <typename Expand>
  void expand(const Expand& e) {
    text("from", e.from);
    text("to", e.to);
    if (!e.rel.empty()) text("rel", e.rel);
    join_if("types", e.types, "|");
  }

  // Moves the map out, so this must be the last call on the builder.
  CypherMap take() { return std::move(map_); }

 private:
  CypherMap map_;
};

// The views returned point at string literals and so stay valid for the whole run.
std::string_view direction_name(ast::Direction direction) {
  switch (direction) {
    case ast::Direction::Outgoing:
      return "Outgoing";
    case ast::Direction::Incoming:
      return "Incoming";
    case ast::Direction::Both:
      return "Both";
  }
  VERIFY_NOT_REACHED();
}

std::string_view comparison_name(ast::ComparisonOperator op) {
  switch (op) {
    case ast::ComparisonOperator::Eq:
      return "Eq";
    case ast::ComparisonOperator::Neq:
      return "Neq";
    case ast::ComparisonOperator::Lt:
      return "Lt";
    case ast::ComparisonOperator::Lte:
      return "Lte";
    case ast::ComparisonOperator::Gt:
      return "Gt";
    case ast::ComparisonOperator::Gte:
      return "Gte";
  }
  VERIFY_NOT_REACHED();
}

// The visitor has one lambda per plan type and no catch-all, so a type added to the variant does
// not compile until it is given one here. Types with an empty lambda yield an empty args map.
CypherMap node_args(const LogicalPlan& plan) {
  Args a;
  std::visit(
      core::util::Overloaded{
          [&](const L::AllNodesScan& p) {
            a.text("variable", p.variable);
            a.text_if("label", p.label);
          },
          [&](const L::ScanFilterProject& p) {
            a.text("variable", p.variable);
            a.text_if("label", p.label);
            a.columns("columns", p.items);
            a.flag_if("distinct", p.distinct);
            // Tells only that a filter exists; its expression is not rendered.
            a.flag_if("has_filter", p.filter.has_value());
            // The limit is unsigned, so it is capped before the cast: 2^64 - 1 shows as
            // 9223372036854775807, where a bare cast would give -1.
            if (p.limit)
              a.set("limit", CypherValue(static_cast<int64_t>(std::min<uint64_t>(*p.limit, INT64_MAX))));
          },
          [&](const L::ExpandAll& p) { a.expand(p); },
          [&](const L::ExpandInto& p) { a.expand(p); },
          [&](const L::ExpandBoth& p) { a.expand(p); },
          [&](const L::DistinctExpand& p) {
            a.text("from", p.from);
            a.text("to", p.to);
            // Both hop bounds are capped like the limit above, so a huge bound stays positive and
            // min_hops cannot appear larger than max_hops through the cast.
            a.set("min_hops", CypherValue(static_cast<int64_t>(std::min<uint64_t>(p.min_hops, INT64_MAX))));
            a.set("max_hops", CypherValue(static_cast<int64_t>(std::min<uint64_t>(p.max_hops, INT64_MAX))));
            a.text("direction", direction_name(p.direction));
            a.join_if("types", p.types, "|");
            a.text_if("target_label", p.target_label);
            // This entry and the next hold the text "true", whereas flag_if stores a Bool; code
            // reading the args has to tell the two apart.
            if (p.global_dedup) a.text("global_dedup", "true");
            if (p.target_filter) a.text("target_filter", "true");
          },
          [&](const L::Filter& p) { a.expr("predicate", p.predicate); },
          [&](const L::Projection& p) {
            a.columns("columns", p.items);
            a.flag_if("distinct", p.distinct);
          },
          [](const L::Sort&) {},
          [](const L::Limit&) {},
          [](const L::Skip&) {},
          [&](const L::EagerAggregation& p) {
            a.columns("keys", p.keys);
            a.columns("aggregations", p.aggregations);
          },
          [&](const L::Union& p) { a.set("all", CypherValue(p.all)); },
          [&](const L::Unwind& p) {
            // An unwind that the planner recognises as an index seek is shown with the same four
            // keys as a node index scan. The early return then keeps the plain alias entry out.
            if (const auto seek = planner::node_index_seek_parts(p)) {
              a.text("variable", p.alias);
              a.text("label", *seek->label);
              a.text("property", *seek->property);
              a.expr("value", *seek->value);
              return;
            }
            a.text("alias", p.alias);
          },
          [&](const L::LoadCsv& p) {
            a.text("row_alias", p.row_alias);
            a.set("with_headers", CypherValue(p.with_headers));
          },
          [&](const L::CreateNode& p) {
            a.text_if("variable", p.variable);
            a.join_if("labels", p.labels, ":");
          },
          [&](const L::CreateRelationship& p) {
            a.text("from", p.from);
            a.text("to", p.to);
            a.text("type", p.rel_type);
          },
          [](const L::SetProperty&) {},
          [](const L::Remove&) {},
          [&](const L::Delete& p) { a.flag_if("detach", p.detach); },
          [](const L::Merge&) {},
          [](const L::OptionalExpand&) {},
          [](const L::CartesianProduct&) {},
          [&](const L::HashJoin& p) {
            a.exprs("left_keys", p.left_keys);
            a.exprs("right_keys", p.right_keys);
          },
          [&](const L::BindPath& p) { a.text("variable", p.variable); },
          [&](const L::BindPathEndpoints& p) {
            a.text("rel", p.rel);
            a.text("from", p.from);
            a.text("to", p.to);
          },
          [&](const L::ProcedureCall& p) { a.text("procedure", p.procedure); },
          [](const L::EmptyRow&) {},
          [&](const L::NodeIndexScan& p) {
            a.text("variable", p.variable);
            a.text("label", p.label);
            a.text("property", p.property);
            a.expr("value", p.value);
          },
          [&](const L::NodeIndexRangeScan& p) {
            a.text("variable", p.variable);
            a.text("label", p.label);
            a.text("property", p.property);
            a.text("op", comparison_name(p.op));
            a.expr("value", p.value);
          },
          [&](const L::CreateIndex& p) {
            a.text("name", p.name);
            a.text("label", p.label);
            a.text("property", p.property);
          },
          [&](const L::DropIndex& p) { a.text("name", p.name); },
          [&](const L::AnalyzeGraph& p) { a.join_if("labels", p.labels, ", "); },
          [&](const L::CreateConstraint& p) {
            a.text("name", p.name);
            a.text("label", p.label);
            a.text("property", p.property);
            a.text("type", p.kind);
          },
          [&](const L::DropConstraint& p) { a.text("name", p.name); },
          [&](const L::CreateEdgeIndex& p) {
            a.text("name", p.name);
            a.text("edgeType", p.rel_type);
            a.text_if("property", p.property);
          },
          [&](const L::DropEdgeIndex& p) { a.text("name", p.name); },
          [](const L::ShowIndexes&) {},
          [](const L::ShowConstraints&) {},
          [&](const L::WeightedShortestPath& p) {
            a.text("from", p.from);
            a.text("to", p.to);
            a.text("weight", p.weight);
          },
          [&](const L::ShortestPath& p) {
            a.text("from", p.from);
            a.text("to", p.to);
            a.set("all", CypherValue(p.all));
          },
      },
      plan.node);
  return a.take();
}

}  // namespace

CypherValue describe_plan(const LogicalPlan& plan) {
  // Post-order: a node is described once its children are, and their
  // descriptions are the last ones on `done`, in child order.
  std::vector<std::pair<const LogicalPlan*, bool>> work{{&plan, false}};
  // Holds the descriptions of finished subtrees whose parent is not described yet.
  std::vector<CypherValue> done;
  while (!work.empty()) {
    // The pair is copied, not bound by reference, because pop_back destroys the entry and the
    // pushes below may reallocate the vector.
    auto [node, children_done] = work.back();
    work.pop_back();
    const auto children = node->children();
    if (!children_done) {
      work.emplace_back(node, true);
      // Children are pushed last to first so that the first is popped first. For children A and B
      // the stack gets B, then A, and `done` ends up as A, B. With no children the loop does
      // nothing, and the node is described on its next turn.
      for (size_t i = children.count; i-- > 0;) work.emplace_back(&**children.items[i], false);
      continue;
    }
    // Takes the last children.count descriptions by move, since copying would duplicate whole
    // subtrees at each level. A leaf gets an empty list, so the children key is present on every
    // node.
    CypherList described(std::make_move_iterator(done.end() - static_cast<ptrdiff_t>(children.count)),
                         std::make_move_iterator(done.end()));
    // Drops the moved-from slots before the node's own description is added; left there, they
    // would be taken as children by a later node.
    done.resize(done.size() - children.count);
    CypherMap description;
    description.set("operatorType", CypherValue(node->display_name()));
    description.set("args", CypherValue(node_args(*node)));
    description.set("children", CypherValue(std::move(described)));
    done.emplace_back(std::move(description));
  }
  // Each node replaces its children's entries with one of its own, so a single entry, the root's,
  // is left. The move is needed because back() yields a reference, which would otherwise be
  // copied.
  return std::move(done.back());
}

}  // namespace cypher::executor
