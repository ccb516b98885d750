/*
 * Turns a list of node ids, collected once, into single rows or spans of ids. Both next and
 * next_ids go through start, which fills ids_ and slot_, and then advance the shared position_, so
 * an id leaves through only one of them.
 */
#include "cypher/operators/scan/id_list_scan.h"

#include <algorithm>

#include "core/util/assert.h"
#include "core/util/try.h"

namespace cypher::operators::scan {

QueryExpected<void> IdListScan::start(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (ids_) return {};
  std::vector<core::NodeId> ids = TRY(collect_ids(graph, ctx));
  slot_ = required_slot(ctx, variable_);
  // Set last, because a filled ids_ marks the scan as started: after a failed collect_ids the next
  // pull collects again.
  ids_ = std::move(ids);
  return {};
}

operators::PullResult IdListScan::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  TRY(start(graph, ctx));
  if (position_ >= ids_->size()) return std::nullopt;
  return node_row((*ids_)[position_++], slot_, ctx.width());
}

QueryExpected<std::span<const core::NodeId>> IdListScan::next_ids(core::graph::GraphAccess& graph,
                                                                  const operators::ExecContext& ctx,
                                                                  size_t max) {
  TRY(start(graph, ctx));
  const std::span<const core::NodeId> rest = std::span<const core::NodeId>(*ids_).subspan(position_);
  // With 10 ids, position_ 8 and max 4, two ids go out and position_ becomes 10; the next call
  // gives an empty span.
  const std::span<const core::NodeId> out = rest.first(std::min(max, rest.size()));
  position_ += out.size();
  return out;
}

frame::Frame node_row(core::NodeId id, size_t slot, size_t width) {
  frame::Frame row = frame::take_row_sized(width);
  row[slot].set_node_ref(id);
  return row;
}

size_t required_slot(const operators::ExecContext& ctx, std::string_view variable) {
  const std::optional<size_t> slot = ctx.slot_of(variable);
  VERIFY(slot.has_value() && *slot < ctx.width());
  return *slot;
}

}  // namespace cypher::operators::scan
