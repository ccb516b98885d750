/*
 * Finds the names of a result's columns by falling back from the plan to the rows. planned_columns
 * asks the planner's own list first, then has visible_columns walk down from the input of a top
 * projection. Only when both come back empty does result_columns look through the produced frames
 * for slots that hold a value.
 */
#include "cypher/executor/result_columns.h"

#include <algorithm>

#include "core/util/assert.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/planner/plan_classification.h"
#include "cypher/procedure/procedure_registry.h"

namespace cypher::executor {

namespace {

using planner::LogicalPlan;
using L = LogicalPlan;

// Keeps the first position of a name that comes twice: adding "a" to [a, b] changes nothing. Names
// taken from projection items do not pass through here.
void append_new(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Generated names ("__anon_1", "__agg0") never become columns.
bool is_generated(const std::string& name) { return name.size() >= 2 && name.starts_with("__"); }

}  // namespace

std::string expr_column_name(const ast::Expr& expr) { return ast::canonical_text(expr); }

std::vector<std::string> visible_columns(const LogicalPlan& plan) {
  // Walk down to the node that names the columns, remembering the nodes that
  // add a name on the way up; plans nest without bound, so no recursion.
  std::vector<const LogicalPlan*> adders;
  std::vector<std::string> names;
  const LogicalPlan* node = &plan;
  while (node != nullptr) {
    const LogicalPlan* next = nullptr;
    if (const auto* p = node->get_if<L::Projection>()) {
      if (!p->items.empty()) {
        // next stays null, which ends the walk: a projection with items hides the names bound
        // below it.
        planner::projection_column_names(p->items, names);
      } else {
        next = &*p->input;
      }
    } else if (const auto* s = node->get_if<L::ScanFilterProject>()) {
      planner::projection_column_names(s->items, names);
    } else if (const auto* a = node->get_if<L::EagerAggregation>()) {
      planner::projection_column_names(a->keys, names);
      planner::projection_column_names(a->aggregations, names);
    } else if (const auto* u = node->get_if<L::Unwind>()) {
      adders.push_back(node);
      next = &*u->input;
    } else if (const auto* c = node->get_if<L::LoadCsv>()) {
      adders.push_back(node);
      next = &*c->input;
    } else if (const auto* pc = node->get_if<L::ProcedureCall>()) {
      adders.push_back(node);
      next = &*pc->input;
    } else if (const auto* f = node->get_if<L::Filter>()) {
      next = &*f->input;
    } else if (const auto* l = node->get_if<L::Limit>()) {
      next = &*l->input;
    } else if (const auto* k = node->get_if<L::Skip>()) {
      next = &*k->input;
    } else if (const auto* o = node->get_if<L::Sort>()) {
      next = &*o->input;
    } else if (const auto* sp = node->get_if<L::SetProperty>()) {
      next = &*sp->input;
    } else if (const auto* r = node->get_if<L::Remove>()) {
      next = &*r->input;
    } else if (const auto* d = node->get_if<L::Delete>()) {
      next = &*d->input;
    }
    // A node of a kind not listed above leaves next null too. The walk then stops with names
    // empty, and the result holds just what the adders passed on the way contribute.
    node = next;
  }
  // The adders were collected from the top down, so they are replayed in reverse to put the
  // innermost name first. For UNWIND a AS x UNWIND b AS y the list holds y's node, then x's, and
  // the columns come out as x, y.
  for (auto it = adders.rbegin(); it != adders.rend(); ++it) {
    const LogicalPlan& adder = **it;
    if (const auto* u = adder.get_if<L::Unwind>()) {
      append_new(names, u->alias);
    } else if (const auto* c = adder.get_if<L::LoadCsv>()) {
      append_new(names, c->row_alias);
    } else if (const auto* pc = adder.get_if<L::ProcedureCall>()) {
      // An explicit YIELD decides the names, by alias; without one they are the outputs of the
      // registered signature. A procedure the registry does not know adds no name.
      if (!pc->yield_items.empty()) {
        for (const planner::YieldColumn& column : pc->yield_items) append_new(names, column.alias);
      } else if (auto signature = procedure::lookup_signature(pc->procedure)) {
        for (const std::string& output : signature->output_names()) append_new(names, output);
      }
    }
  }
  return names;
}

std::optional<std::vector<std::string>> planned_columns(const LogicalPlan& plan) {
  std::vector<std::string> columns = plan.output_columns();
  if (!columns.empty()) return columns;
  if (const auto* projection = plan.get_if<L::Projection>()) {
    columns = visible_columns(*projection->input);
    if (!columns.empty()) return columns;
  }
  return std::nullopt;
}

std::vector<std::string> result_columns(const LogicalPlan& plan, const operators::ExecContext& ctx,
                                        std::span<const std::span<const frame::Frame>> chunks) {
  if (std::optional<std::vector<std::string>> planned = planned_columns(plan)) return std::move(*planned);
  std::vector<std::string> columns;
  // The slots some row binds, in slot order.
  const size_t width = ctx.width();
  std::vector<uint8_t> used(width, 0);
  bool any_row = false;
  for (std::span<const frame::Frame> chunk : chunks) {
    for (const frame::Frame& row : chunk) {
      // The loop below indexes every row up to the width of the slot table, so a shorter row would
      // be read past its end. Slots beyond that width are ignored.
      VERIFY(row.size() >= width);
      any_row = true;
      for (size_t i = 0; i < width; ++i)
        if (!row[i].is_null()) used[i] = 1;
    }
  }
  if (!any_row) return columns;
  // With slots n, __anon_1 and m, and rows that bind only the first two, the result is [n]:
  // __anon_1 is generated, and m is null in every row.
  for (size_t i = 0; i < width; ++i)
    if (used[i] != 0 && !is_generated(ctx.names()[i])) columns.push_back(ctx.names()[i]);
  return columns;
}

}  // namespace cypher::executor
