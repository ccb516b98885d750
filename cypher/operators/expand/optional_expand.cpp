#include "cypher/operators/expand/optional_expand.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/plan_rows.h"
#include "cypher/operators/bind/bind_path.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/scan/id_list_scan.h"
#include "cypher/operators/scan/node_index_scan.h"
#include "cypher/operators/var_length_paths.h"

namespace cypher::operators::expand {

namespace {

using core::graph::GraphAccess;
using operators::ExecContext;
using planner::LogicalPlan;
using Rows = std::vector<frame::Frame>;

// A copy of `row` per node, the node in `slot`.
Rows bind_each(const frame::Frame& row, size_t slot, std::span<const core::NodeId> ids) {
  Rows out;
  out.reserve(ids.size());
  for (core::NodeId id : ids) {
    frame::Frame copy = row.clone();
    copy[slot] = frame::FrameValue::node_ref(id);
    out.push_back(std::move(copy));
  }
  return out;
}

QueryExpected<Rows> scan_branch(const LogicalPlan::AllNodesScan& scan, frame::Frame row,
                                const GraphAccess& graph, const ExecContext& ctx) {
  const size_t slot = scan::required_slot(ctx, scan.variable);
  const frame::FrameValue& cell = row[slot];
  if (!cell.is_null()) {
    const std::optional<core::NodeId> id = operators::node_id_in(cell);
    // A variable bound to something else than a node is not tested.
    Rows out;
    if (!id || !scan.label) {
      out.push_back(std::move(row));
      return out;
    }
    const std::optional<uint32_t> label = graph.interner().lookup(*scan.label);
    const core::graph::NodeRecordRef node = TRY(graph.get_node(*id));
    if (label && node->has_label(*label)) out.push_back(std::move(row));
    return out;
  }
  return bind_each(row, slot, scan.label ? graph.nodes_by_label(*scan.label) : graph.all_node_ids());
}

// An index lookup the optimizer made of a label scan and a property test:
// the nodes it finds, bound into copies of the row; a node the row bound
// before passes when it is one of them.
QueryExpected<Rows> index_branch(const std::string& variable, const std::string& label,
                                 const std::string& property, ast::ComparisonOperator op,
                                 const ast::Expr& value, frame::Frame row, const GraphAccess& graph,
                                 const ExecContext& ctx) {
  const size_t slot = scan::required_slot(ctx, variable);
  const CypherValue key = TRY(scan::evaluate_scan_value(value, graph, ctx));
  const std::vector<core::NodeId> ids =
      key.is_null() ? std::vector<core::NodeId>{} : scan::nodes_where(graph, label, property, op, key);
  if (row[slot].is_null()) return bind_each(row, slot, ids);
  // A bound cell that holds no node fails with "expected node, got {}".
  const core::NodeId bound = TRY(operators::assign_node_id(row, slot));
  Rows out;
  if (std::find(ids.begin(), ids.end(), bound) != ids.end()) out.push_back(std::move(row));
  return out;
}

QueryExpected<Rows> expand_branch(const ExpandView& e, Rows input, const GraphAccess& graph,
                                  const ExecContext& ctx) {
  const size_t from = scan::required_slot(ctx, e.from);
  const size_t rel = scan::required_slot(ctx, e.rel);
  const size_t to = scan::required_slot(ctx, e.to);
  const std::vector<size_t> others = operators::other_relationship_slots(e.other_rel_variables, ctx);
  Rows out;
  for (frame::Frame& r : input) {
    if (r[from].is_null()) continue;
    const core::NodeId start = TRY(operators::assign_node_id(r, from));
    const operators::IdSet bound = operators::collect_edge_ids(r, others);
    const std::optional<core::NodeId> target = operators::node_id_in(r[to]);
    if (!e.hop_range) {
      if (target) {
        TRY(operators::expand_one_hop(start, *target, e.direction, e.types, bound, rel, to, r, graph,
                                      std::nullopt, out));
        continue;
      }
      const std::vector<operators::NeighborEntry> entries =
          TRY(operators::neighbor_entries(graph, start, e.direction, e.types));
      for (const operators::NeighborEntry& entry : entries) {
        if (bound.contains(entry.edge.value)) continue;
        frame::Frame copy = r.clone();
        copy[rel] = operators::edge_cell(entry.edge, entry.edge_type, entry.start, entry.end);
        copy[to] = frame::FrameValue::from_value(CypherValue(entry.neighbor));
        out.push_back(std::move(copy));
      }
      continue;
    }
    const uint64_t lower = e.hop_range->min.value_or(operators::kDefaultMinHops);
    const uint64_t upper = e.hop_range->max.value_or(operators::kDefaultMaxHops);
    const std::vector<operators::VarLengthMatch> paths =
        TRY(operators::var_length_paths(graph, start, e.direction, e.types, lower, upper));
    for (const operators::VarLengthMatch& path : paths) {
      if (target && path.end != *target) continue;
      CypherList rels;
      bool reused = false;
      for (const operators::NeighborEntry& entry : path.relationships) {
        reused = reused || bound.contains(entry.edge.value);
        rels.push_back(CypherValue(
            CypherEdgeRef{entry.edge, core::EdgeTypeId{entry.edge_type}, entry.start, entry.end}));
      }
      if (reused) continue;
      frame::Frame copy = r.clone();
      copy[rel] = frame::FrameValue::from_value(CypherValue(std::move(rels)));
      copy[to] = frame::FrameValue::from_value(CypherValue(path.end));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace

QueryExpected<Rows> run_optional_branch(const LogicalPlan& plan, frame::Frame row, const GraphAccess& graph,
                                        const ExecContext& ctx) {
  if (plan.is<LogicalPlan::EmptyRow>()) {
    Rows out;
    out.push_back(std::move(row));
    return out;
  }
  if (const auto* scan = plan.get_if<LogicalPlan::AllNodesScan>())
    return scan_branch(*scan, std::move(row), graph, ctx);
  if (const auto* index = plan.get_if<LogicalPlan::NodeIndexScan>())
    return index_branch(index->variable, index->label, index->property, ast::ComparisonOperator::Eq,
                        index->value, std::move(row), graph, ctx);
  if (const auto* range = plan.get_if<LogicalPlan::NodeIndexRangeScan>();
      range != nullptr && range->op != ast::ComparisonOperator::Eq &&
      range->op != ast::ComparisonOperator::Neq)
    return index_branch(range->variable, range->label, range->property, range->op, range->value,
                        std::move(row), graph, ctx);
  if (const auto* f = plan.get_if<LogicalPlan::Filter>()) {
    Rows input = TRY(run_optional_branch(*f->input, std::move(row), graph, ctx));
    const std::optional<eval::bytecode::Program> program = eval::bytecode::compile(f->predicate, ctx);
    Rows out;
    for (frame::Frame& r : input)
      if (TRY(filter::predicate_holds(program ? &*program : nullptr, f->predicate, r, graph, ctx)))
        out.push_back(std::move(r));
    return out;
  }
  if (const auto* b = plan.get_if<LogicalPlan::BindPath>()) {
    Rows input = TRY(run_optional_branch(*b->input, std::move(row), graph, ctx));
    return bind::bind_path_rows(std::move(input), b->variable, b->nodes, b->rels, ctx);
  }
  if (const std::optional<ExpandView> e = expand_view(plan)) {
    Rows input = TRY(run_optional_branch(e->input, std::move(row), graph, ctx));
    return expand_branch(*e, std::move(input), graph, ctx);
  }
  // Any other kind (a product of two patterns, a shortest path, ...) runs
  // in the row interpreter from the row's bindings; its maps come back as
  // copies of the row with the names that have slots overwritten. A kind it
  // does not run would match nothing and null the row: refused instead.
  if (!eval::plan_rows_runs_every_kind(plan))
    return std::unexpected(
        QueryError::runtime(fmt::format("OPTIONAL MATCH over {} is not supported yet", plan.display_name())));
  const ValueMap bindings = frame::frame_to_map(row.cells(), ctx.names());
  const std::vector<ValueMap> maps = TRY(eval::run_plan_rows(plan, bindings, graph));
  Rows out;
  out.reserve(maps.size());
  for (const ValueMap& map : maps) {
    frame::Frame copy = row.clone();
    for (const auto& [name, value] : map)
      if (const std::optional<size_t> slot = ctx.slot_of(name))
        copy[*slot] = frame::FrameValue::from_value(value);
    out.push_back(std::move(copy));
  }
  return out;
}

operators::PullResult OptionalExpand::next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) {
  if (!rows_) {
    Rows input = TRY(input_.drain(graph, ctx));
    Rows out;
    for (frame::Frame& row : input) {
      Rows matched = TRY(run_optional_branch(*node_.optional, row.clone(), graph, ctx));
      if (matched.empty()) {
        out.push_back(std::move(row));
        continue;
      }
      for (frame::Frame& m : matched) out.push_back(std::move(m));
    }
    rows_ = std::move(out);
  }
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

}  // namespace cypher::operators::expand
