/*
 * Gives the names bound in a logical plan their row slots, registering them in the caller's
 * ExecContext. collect_variable_slots walks the tree from the leaves up and passes a node to
 * SlotDeclarer once its children are done; the declarer switches on the node type and declares its
 * variables, its columns and the variables its expressions introduce. The context is the only
 * result, and the first declaration of a name fixes its slot and kind, so the order of the calls
 * here decides the row layout.
 */
#include "cypher/executor/variable_slots.h"

#include <utility>
#include <vector>

#include "core/util/overloaded.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/planner/plan_classification.h"
#include "cypher/procedure/procedure_registry.h"

namespace cypher::executor {

namespace {

using planner::LogicalPlan;
using L = LogicalPlan;

class SlotDeclarer {
 public:
  explicit SlotDeclarer(operators::ExecContext& ctx) : ctx_(ctx) {}

  // The enum value itself is the kind byte stored with the slot; SlotKind::Value is 8, the same as
  // FrameLayout::kDeclaredSlotKind, and the two must stay equal.
  void name(const std::string& n, SlotKind kind) { ctx_.declare(n, static_cast<uint8_t>(kind)); }
  // A pattern element without a variable has no name and takes no slot.
  void name(const std::optional<std::string>& n, SlotKind kind) {
    if (n) name(*n, kind);
  }
  // Adds only variables the expression introduces itself, such as the x of [x IN xs | x]; a
  // variable it merely reads, here xs, gets no slot from it.
  void expr(const ast::Expr& e) { ctx_.add_expr_variables(e); }
  void expr(const std::optional<ast::Expr>& e) {
    if (e) expr(*e);
  }
  // The column comes before the variables of its expression: [x IN xs | x] AS a, b declares a, x,
  // b.
  void items(const std::vector<ast::ProjectionItem>& items) {
    for (const ast::ProjectionItem& item : items) {
      name(ast::projection_column_name(item), SlotKind::Value);
      expr(item.expr);
    }
  }

  // A single hop binds one relationship; a range binds a list of them.
  template <typename Expand>
  void expand(const Expand& e) {
    // An explicit range of exactly 1 to 1 counts as a single hop, so its variable holds one
    // relationship; 1 to 3 gives a list.
    const bool one_hop = !e.range || (e.range->min == 1u && e.range->max == 1u);
    name(e.rel, one_hop ? SlotKind::Relationship : SlotKind::RelationshipList);
    name(e.to, SlotKind::Node);
  }

  // The values a write clause stores: comprehensions, quantifiers and
  // reduce there bind variables of their own like anywhere else.
  void set_items(const std::vector<ast::SetItem>& items) {
    for (const ast::SetItem& item : items)
      std::visit(core::util::Overloaded{
                     [&](const ast::SetItem::Property& p) { expr(p.value); },
                     [&](const ast::SetItem::AllProperties& p) { expr(p.value); },
                     [&](const ast::SetItem::MergeProperties& p) { expr(p.value); },
                     [](const ast::SetItem::Label&) {},
                 },
                 item.value);
  }

  // Names are declared in pattern order, so (a)-[r]->(b) gives a, r, b. They take the plain Node
  // and Relationship kinds, not the Created ones, as the pattern may be matched instead of
  // created.
  void merge(const L::Merge& merge) {
    for (const ast::PatternPart& part : merge.pattern.parts) {
      name(part.element.node.variable, SlotKind::Node);
      expr(part.element.node.properties);
      for (const ast::PatternChain& step : part.element.chain) {
        name(step.rel.variable, SlotKind::Relationship);
        expr(step.rel.properties);
        name(step.node.variable, SlotKind::Node);
        expr(step.node.properties);
      }
    }
    // Which of the two branches runs is known only per row, so the layout needs the variables of
    // both.
    if (merge.on_create) set_items(*merge.on_create);
    if (merge.on_match) set_items(*merge.on_match);
  }

  // An explicit yield list replaces the signature's outputs; without one, all output names become
  // columns.
  void procedure(const L::ProcedureCall& call) {
    if (call.args)
      for (const ast::Expr& arg : *call.args) expr(arg);
    if (!call.yield_items.empty()) {
      for (const planner::YieldColumn& column : call.yield_items) {
        name(column.alias, SlotKind::Value);
        // A renamed column gets two slots, alias first: score AS s declares s, then score.
        if (column.name != column.alias) name(column.name, SlotKind::Value);
      }
      return;
    }
    // A procedure that is not found adds no slots and raises no error here.
    if (auto signature = procedure::lookup_signature(call.procedure))
      for (const std::string& output : signature->output_names()) name(output, SlotKind::Value);
  }

  // The names `plan` itself binds (its inputs were declared before).
  void own_names(const LogicalPlan& plan) {
    // std::visit needs a handler for each node type, so a new one does not compile until it is
    // listed here; an empty handler means the node adds no names itself.
    std::visit(core::util::Overloaded{
                   [&](const L::AllNodesScan& p) { name(p.variable, SlotKind::Node); },
                   [&](const L::NodeIndexScan& p) { name(p.variable, SlotKind::Node); },
                   [&](const L::NodeIndexRangeScan& p) { name(p.variable, SlotKind::Node); },
                   [&](const L::ScanFilterProject& p) {
                     name(p.variable, SlotKind::Node);
                     items(p.items);
                     expr(p.filter);
                   },
                   [&](const L::ExpandAll& p) { expand(p); },
                   [&](const L::ExpandInto& p) { expand(p); },
                   [&](const L::ExpandBoth& p) { expand(p); },
                   [&](const L::DistinctExpand& p) { name(p.to, SlotKind::Node); },
                   [&](const L::Filter& p) { expr(p.predicate); },
                   [&](const L::Projection& p) {
                     items(p.items);
                     expr(p.filter);
                   },
                   [&](const L::Sort& p) {
                     for (const ast::SortItem& item : p.items) expr(item.expr);
                   },
                   [](const L::Limit&) {},
                   [](const L::Skip&) {},
                   [&](const L::SetProperty& p) { set_items(p.items); },
                   [](const L::Remove&) {},
                   [&](const L::Delete& p) {
                     for (const ast::Expr& e : p.exprs) expr(e);
                   },
                   [&](const L::EagerAggregation& p) {
                     // Grouping keys come first, so new key columns get lower slots than new
                     // aggregate columns.
                     items(p.keys);
                     items(p.aggregations);
                   },
                   [](const L::Union&) {},
                   [](const L::CartesianProduct&) {},
                   [](const L::HashJoin&) {},
                   [&](const L::Unwind& p) {
                     name(p.alias, SlotKind::Value);
                     expr(p.expr);
                   },
                   [&](const L::LoadCsv& p) {
                     name(p.row_alias, SlotKind::Value);
                     expr(p.url);
                   },
                   [&](const L::CreateNode& p) {
                     // The Created kind applies only if the name is new; one that an input
                     // declared as Node stays Node.
                     name(p.variable, SlotKind::CreatedNode);
                     expr(p.properties);
                   },
                   [&](const L::CreateRelationship& p) {
                     name(p.variable, SlotKind::CreatedRelationship);
                     expr(p.properties);
                   },
                   [&](const L::Merge& p) { merge(p); },
                   [&](const L::OptionalExpand& p) {
                     // Value is the fallback kind here: a variable already declared further down
                     // the plan keeps the more precise one.
                     for (const std::string& v : p.optional_variables) name(v, SlotKind::Value);
                   },
                   [&](const L::BindPath& p) { name(p.variable, SlotKind::Path); },
                   [&](const L::BindPathEndpoints& p) {
                     name(p.from, SlotKind::Node);
                     name(p.to, SlotKind::Node);
                   },
                   [&](const L::ProcedureCall& p) { procedure(p); },
                   [&](const L::ShowIndexes&) {
                     for (const std::string& c : planner::schema_listing_columns()) name(c, SlotKind::Value);
                   },
                   [&](const L::ShowConstraints&) {
                     for (const std::string& c : planner::schema_listing_columns()) name(c, SlotKind::Value);
                   },
                   [&](const L::WeightedShortestPath& p) {
                     name(p.path_variable, SlotKind::Path);
                     name(p.rel_variable, SlotKind::RelationshipList);
                     name(p.cost_variable, SlotKind::TotalCost);
                   },
                   [&](const L::ShortestPath& p) {
                     name(p.path_variable, SlotKind::Path);
                     name(p.rel_variable, SlotKind::RelationshipList);
                   },
                   [](const L::EmptyRow&) {},
                   [](const L::CreateIndex&) {},
                   [](const L::DropIndex&) {},
                   [](const L::AnalyzeGraph&) {},
                   [](const L::CreateConstraint&) {},
                   [](const L::DropConstraint&) {},
                   [](const L::CreateEdgeIndex&) {},
                   [](const L::DropEdgeIndex&) {},
               },
               plan.node);
  }

 private:
  operators::ExecContext& ctx_;
};

}  // namespace

// For a join J over A and B, J is popped and pushed back as done, then B and A go on top; A is
// declared first, then B, then J.
void collect_variable_slots(const LogicalPlan& plan, operators::ExecContext& ctx) {
  SlotDeclarer declare(ctx);
  // Post-order: a node's own names once all its children are done.
  std::vector<std::pair<const LogicalPlan*, bool>> work{{&plan, false}};
  while (!work.empty()) {
    // The entry is copied because pop_back destroys it and the pushes below may reallocate the
    // stack.
    auto [node, children_done] = work.back();
    work.pop_back();
    if (children_done) {
      declare.own_names(*node);
      continue;
    }
    work.emplace_back(node, true);
    const auto children = node->children();
    // Pushing from last to first leaves the leftmost child on top. The stack holds addresses of
    // the child plans, not of the local `children`, so the plan must not change during the walk.
    for (size_t i = children.count; i-- > 0;) work.emplace_back(&**children.items[i], false);
  }
}

}  // namespace cypher::executor
