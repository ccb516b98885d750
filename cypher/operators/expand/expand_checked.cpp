/*
 * Computes a variable-length expansion in one go on the first pull, then moves the stored rows out
 * one per call. Each input row's start node goes to the path search, whose paths are then checked
 * against an end node already bound and against relationships held by other variables. Without a
 * limit the input is drained before any search; with one, input and output advance together so
 * that work can stop early.
 */
#include "cypher/operators/expand/expand_checked.h"

#include "core/util/try.h"
#include "cypher/operators/scan/id_list_scan.h"
#include "cypher/operators/var_length_paths.h"

namespace cypher::operators::expand {

operators::PullResult ExpandChecked::next(core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx) {
  // The limit hint is read only here, so one set after the rows exist changes nothing.
  if (!rows_) rows_ = TRY(expand_input_rows(*expand_view(expand_), input_, graph, limit_hint_, ctx));
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

QueryExpected<std::vector<frame::Frame>> expand_input_rows(const ExpandView& e,
                                                           const ChildFactory& input_child,
                                                           core::graph::GraphAccess& graph,
                                                           std::optional<uint64_t> limit,
                                                           const operators::ExecContext& ctx) {
  std::vector<frame::Frame> out;
  // Returns before the input operator is even built, so a limit of 0 runs nothing below.
  if (limit && *limit == 0) return out;
  operators::OperatorPtr input = input_child.build();
  std::vector<frame::Frame> drained;
  if (!limit) drained = TRY(operators::drain_rows(*input, graph, ctx));
  const size_t from = scan::required_slot(ctx, e.from);
  const size_t rel = scan::required_slot(ctx, e.rel);
  const size_t to = scan::required_slot(ctx, e.to);
  const std::vector<size_t> others = operators::other_relationship_slots(e.other_rel_variables, ctx);
  // The range must be present, as it is dereferenced unchecked. With only a minimum of 2 given,
  // the bounds become 2 and 30.
  const uint64_t lower = e.hop_range->min.value_or(operators::kDefaultMinHops);
  const uint64_t upper = e.hop_range->max.value_or(operators::kDefaultMaxHops);

  for (size_t n = 0;; ++n) {
    std::optional<frame::Frame> row;
    if (limit)
      row = TRY(input->next(graph, ctx));
    else if (n < drained.size())
      row = std::move(drained[n]);
    // Both modes end here: row stays empty once n reaches drained.size().
    if (!row) break;
    if ((*row)[from].is_null()) continue;
    const core::NodeId start = TRY(operators::assign_node_id(*row, from));
    const operators::IdSet used = operators::collect_edge_ids(*row, others);
    // An end variable bound before this pattern takes only the paths that
    // reach its node.
    const std::optional<core::NodeId> target = operators::node_id_in((*row)[to]);
    const std::vector<operators::VarLengthMatch> paths =
        TRY(operators::var_length_paths(graph, start, e.direction, e.types, lower, upper));
    for (const operators::VarLengthMatch& path : paths) {
      if (target && path.end != *target) continue;
      bool reused = false;
      CypherList rels;
      for (const operators::NeighborEntry& entry : path.relationships) {
        if (used.contains(entry.edge.value)) {
          reused = true;
          break;
        }
        rels.push_back(CypherValue(
            CypherEdgeRef{entry.edge, core::EdgeTypeId{entry.edge_type}, entry.start, entry.end}));
      }
      // The break above leaves only the relationship loop, so the flag is needed to drop the whole
      // path.
      if (reused) continue;
      frame::Frame copy = row->clone();
      // A path without relationships binds an empty list, not null.
      copy[rel] = frame::FrameValue::from_value(CypherValue(std::move(rels)));
      copy[to] = frame::FrameValue::from_value(CypherValue(path.end));
      out.push_back(std::move(copy));
      // With a limit of 3 and a first row of five paths, this returns after the third copy, though
      // all five were already found.
      if (limit && out.size() >= *limit) return out;
    }
  }
  return out;
}

}  // namespace cypher::operators::expand
