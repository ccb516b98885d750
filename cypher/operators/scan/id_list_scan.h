#pragma once

// IdListScan: what the node scans share. The first pull works out the list
// of node ids (the subclass's collect_ids); every pull then hands out one
// fresh row of the context's width in which only the scan variable's slot is
// set, to a NodeRef of the next id. After the last id every pull answers the
// end. An error of the first pull is returned and the ids stay unknown.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::scan {

class IdListScan : public operators::Operator {
 public:
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) final;

  // The next ids, at most `max` of them, for a consumer that builds the
  // rows itself (each would be node_row(id, slot(), ctx.width())); empty at
  // the end. Advances the same position as next(), so the two may be mixed.
  // Valid until the next call.
  [[nodiscard]] QueryExpected<std::span<const core::NodeId>> next_ids(core::graph::GraphAccess& graph,
                                                                      const operators::ExecContext& ctx,
                                                                      size_t max);
  // The ids the next pulls will hand out, in order; none before the first
  // pull. Valid until the next pull.
  [[nodiscard]] std::span<const core::NodeId> upcoming_ids() const {
    if (!ids_) return {};
    return std::span<const core::NodeId>(*ids_).subspan(position_);
  }
  // The scan variable's slot; known once the first pull started.
  [[nodiscard]] size_t slot() const { return slot_; }

 protected:
  // `variable` is borrowed from the plan node.
  explicit IdListScan(std::string_view variable) : variable_(variable) {}

  // The ids to hand out, in order; called once, at the first pull.
  [[nodiscard]] virtual QueryExpected<std::vector<core::NodeId>> collect_ids(
      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) = 0;

 private:
  [[nodiscard]] QueryExpected<void> start(core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

  std::optional<std::vector<core::NodeId>> ids_;
  std::string_view variable_;
  size_t slot_ = 0;
  size_t position_ = 0;
};

// A row of `width` null cells with a NodeRef of `id` in `slot`.
[[nodiscard]] frame::Frame node_row(core::NodeId id, size_t slot, size_t width);

// The slot of `variable` in `ctx`. Every variable of a plan has one, inside
// the row's width; anything else is a fault of the driver and aborts.
[[nodiscard]] size_t required_slot(const operators::ExecContext& ctx, std::string_view variable);

}  // namespace cypher::operators::scan
