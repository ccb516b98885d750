/*
 * Answers questions about a finished plan from the kinds of its nodes: whether it is a schema
 * command, whether it writes, whether it returns rows, and under which column names. The first two
 * search the tree through any_reached, each with its own test and its own choice of children to
 * follow. The last two step down a single line of nodes through row_source until one settles the
 * answer.
 */
#include "cypher/planner/plan_classification.h"

#include <boost/container/small_vector.hpp>

#include "core/util/assert.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/procedure/procedure_registry.h"

namespace cypher::planner {

using L = LogicalPlan;

namespace {

// Whether a node of `kind` passes the schema question to its input.
bool schema_passes(PlanKind kind) {
  // No default case, so a compiler that checks enum switches can point out a new PlanKind not yet
  // sorted here. Union and HashJoin stand under false because is_schema_command follows their two
  // inputs itself.
  switch (kind) {
    case PlanKind::DistinctExpand:
    case PlanKind::Filter:
    case PlanKind::Projection:
    case PlanKind::Sort:
    case PlanKind::Limit:
    case PlanKind::Skip:
    case PlanKind::EagerAggregation:
    case PlanKind::Unwind:
    case PlanKind::LoadCsv:
    case PlanKind::CreateNode:
    case PlanKind::CreateRelationship:
    case PlanKind::SetProperty:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Merge:
    case PlanKind::BindPath:
    case PlanKind::BindPathEndpoints:
    case PlanKind::WeightedShortestPath:
    case PlanKind::ShortestPath:
      return true;
    case PlanKind::AllNodesScan:
    case PlanKind::ScanFilterProject:
    case PlanKind::ExpandAll:
    case PlanKind::ExpandInto:
    case PlanKind::ExpandBoth:
    case PlanKind::Union:
    case PlanKind::OptionalExpand:
    case PlanKind::CartesianProduct:
    case PlanKind::HashJoin:
    case PlanKind::ProcedureCall:
    case PlanKind::EmptyRow:
    case PlanKind::NodeIndexScan:
    case PlanKind::NodeIndexRangeScan:
    case PlanKind::CreateIndex:
    case PlanKind::DropIndex:
    case PlanKind::AnalyzeGraph:
    case PlanKind::CreateConstraint:
    case PlanKind::DropConstraint:
    case PlanKind::CreateEdgeIndex:
    case PlanKind::DropEdgeIndex:
    case PlanKind::ShowIndexes:
    case PlanKind::ShowConstraints:
      return false;
  }
  VERIFY_NOT_REACHED();
}

bool is_schema_kind(PlanKind kind) {
  // Tests a range of enumerator values, so it depends on the order in which PlanKind is declared:
  // a kind placed between CreateIndex and ShowConstraints counts as schema, and one placed outside
  // them does not.
  return static_cast<int>(kind) >= static_cast<int>(PlanKind::CreateIndex) &&
         static_cast<int>(kind) <= static_cast<int>(PlanKind::ShowConstraints);
}

bool is_write_kind(PlanKind kind) {
  // Changes to indexes and constraints count as writes, while AnalyzeGraph and the two listings do
  // not. A plan can thus be a schema command without writing, as a lone ShowConstraints is.
  switch (kind) {
    case PlanKind::CreateNode:
    case PlanKind::CreateRelationship:
    case PlanKind::SetProperty:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Merge:
    case PlanKind::CreateIndex:
    case PlanKind::DropIndex:
    case PlanKind::CreateConstraint:
    case PlanKind::DropConstraint:
    case PlanKind::CreateEdgeIndex:
    case PlanKind::DropEdgeIndex:
      return true;
    case PlanKind::AllNodesScan:
    case PlanKind::ScanFilterProject:
    case PlanKind::ExpandAll:
    case PlanKind::ExpandInto:
    case PlanKind::ExpandBoth:
    case PlanKind::DistinctExpand:
    case PlanKind::Filter:
    case PlanKind::Projection:
    case PlanKind::Sort:
    case PlanKind::Limit:
    case PlanKind::Skip:
    case PlanKind::EagerAggregation:
    case PlanKind::Union:
    case PlanKind::Unwind:
    case PlanKind::LoadCsv:
    case PlanKind::OptionalExpand:
    case PlanKind::CartesianProduct:
    case PlanKind::HashJoin:
    case PlanKind::BindPath:
    case PlanKind::BindPathEndpoints:
    case PlanKind::ProcedureCall:
    case PlanKind::EmptyRow:
    case PlanKind::NodeIndexScan:
    case PlanKind::NodeIndexRangeScan:
    case PlanKind::AnalyzeGraph:
    case PlanKind::ShowIndexes:
    case PlanKind::ShowConstraints:
    case PlanKind::WeightedShortestPath:
    case PlanKind::ShortestPath:
      return false;
  }
  VERIFY_NOT_REACHED();
}

// Whether any node reached from `root` through the children `follow` picks
// satisfies `test`. Plans nest without bound, so the walk keeps its own
// stack.
template <typename Test, typename Follow>
bool any_reached(const LogicalPlan& root, Test test, Follow follow) {
  // Asked of every statement prepared: plans this deep stay off the heap.
  boost::container::small_vector<const LogicalPlan*, 16> work{&root};
  while (!work.empty()) {
    const LogicalPlan* plan = work.back();
    work.pop_back();
    if (test(*plan)) return true;
    follow(*plan, work);
  }
  return false;
}

// The node whose rows a row-passing node (Filter, Sort, Limit, Skip) or a
// Union (its left side) hands on, or null for any other node.
const LogicalPlan* row_source(const LogicalPlan& plan) {
  if (const auto* x = plan.get_if<L::Filter>()) return &*x->input;
  if (const auto* x = plan.get_if<L::Sort>()) return &*x->input;
  if (const auto* x = plan.get_if<L::Limit>()) return &*x->input;
  if (const auto* x = plan.get_if<L::Skip>()) return &*x->input;
  if (const auto* x = plan.get_if<L::Union>()) return &*x->left;
  return nullptr;
}

}  // namespace

void projection_column_names(const std::vector<ast::ProjectionItem>& items, std::vector<std::string>& names) {
  for (const ast::ProjectionItem& item : items) names.push_back(ast::projection_column_name(item));
}

const std::vector<std::string>& schema_listing_columns() {
  static const std::vector<std::string> columns{"name", "type", "entityType", "labelsOrTypes", "properties"};
  return columns;
}

bool LogicalPlan::is_schema_command() const {
  return any_reached(
      *this, [](const LogicalPlan& plan) { return is_schema_kind(plan.kind()); },
      [](const LogicalPlan& plan, auto& work) {
        // Either side of a Union or HashJoin can make the whole plan a schema command. Kinds that
        // neither branch here nor schema_passes lets through, such as CartesianProduct or
        // OptionalExpand, end the search on their path.
        if (const auto* u = plan.get_if<Union>()) {
          work.push_back(&*u->right);
          work.push_back(&*u->left);
        } else if (const auto* j = plan.get_if<HashJoin>()) {
          work.push_back(&*j->right);
          work.push_back(&*j->left);
        } else if (schema_passes(plan.kind())) {
          // Every kind that passes the question on has exactly one child.
          for (const PlanBox* child : plan.children()) work.push_back(&**child);
        }
      });
}

bool LogicalPlan::has_writes() const {
  return any_reached(
      *this, [](const LogicalPlan& plan) { return is_write_kind(plan.kind()); },
      [](const LogicalPlan& plan, auto& work) {
        const ConstChildren children = plan.children();
        // Pushed last to first because the stack hands back the latest entry first: with two
        // children, items[1] goes in before items[0], so items[0] is visited first. Counting from
        // count down to 1 keeps the unsigned index from wrapping below zero.
        for (size_t i = children.count; i > 0; --i) work.push_back(&**children.items[i - 1]);
      });
}

// Decided by the first node that is not a mere row passer. Limit over Sort over Projection takes
// two steps down and answers true; a CreateNode on top answers false, even with a Projection below
// it, since row_source does not look through it.
bool LogicalPlan::returns_rows() const {
  const LogicalPlan* plan = this;
  for (;;) {
    switch (plan->kind()) {
      case PlanKind::ScanFilterProject:
      case PlanKind::Projection:
      case PlanKind::EagerAggregation:
      case PlanKind::ShowIndexes:
      case PlanKind::ShowConstraints:
        return true;
      case PlanKind::ProcedureCall: {
        const auto signature = procedure::lookup_signature(plan->get_if<ProcedureCall>()->procedure);
        // A procedure the registry does not know counts as returning no rows, like one without
        // outputs. The call's yield items play no part.
        return signature && !signature->outputs.empty();
      }
      default:
        break;
    }
    plan = row_source(*plan);
    if (plan == nullptr) return false;
  }
}

// Stops at the same kinds as returns_rows, so a new row-producing kind has to be added to both. A
// plan that ends in none of them gives an empty list.
std::vector<std::string> LogicalPlan::output_columns() const {
  std::vector<std::string> names;
  const LogicalPlan* plan = this;
  while (plan != nullptr) {
    if (const auto* x = plan->get_if<ScanFilterProject>()) {
      projection_column_names(x->items, names);
      break;
    }
    if (const auto* x = plan->get_if<Projection>()) {
      projection_column_names(x->items, names);
      break;
    }
    if (const auto* x = plan->get_if<EagerAggregation>()) {
      projection_column_names(x->keys, names);
      projection_column_names(x->aggregations, names);
      break;
    }
    if (const auto* x = plan->get_if<ProcedureCall>()) {
      // Explicit yield items decide names and order, by alias. Without them the columns are the
      // outputs the registry declares, and an unknown procedure leaves the list empty.
      if (!x->yield_items.empty()) {
        for (const YieldColumn& column : x->yield_items) names.push_back(column.alias);
      } else if (const auto signature = procedure::lookup_signature(x->procedure)) {
        names = signature->output_names();
      }
      break;
    }
    if (plan->is<ShowIndexes>() || plan->is<ShowConstraints>()) {
      names = schema_listing_columns();
      break;
    }
    plan = row_source(*plan);
  }
  return names;
}

}  // namespace cypher::planner
