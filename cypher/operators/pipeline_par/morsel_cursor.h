#pragma once

// MorselCursor: a plain scan pipeline (no sort, DISTINCT or limit) over
// many source ids, consumed in waves. A wave hands one morsel of
// kMorselSize ids to every thread of the pool and answers the rows of each
// morsel in morsel order, so a consumer that streams (the Bolt PULL loop)
// gets rows after one wave instead of after the whole scan; execute_plan
// runs every wave at once. The rows of all waves, concatenated, are the rows
// of the pull tree over the same ids, in the same order.
//
// The cursor owns copies of the plan and of the slots, so it can outlive
// the query call that made it (a stream kept between PULLs). Every live
// cursor counts in active_morsel_cursors(); while the pool has no more
// threads than there are live cursors, waves run their morsels one after
// another on the calling thread instead of fanning out.
//
// Threads: a cursor is used by one thread at a time; its waves fan out to
// the work-stealing pool (core/parallel) and wait for it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/ids.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::pipeline_par {

inline constexpr size_t kMorselSize = 2048;

class MorselCursor {
 public:
  MorselCursor(std::vector<core::NodeId> ids, operators::ExecContext ctx, planner::LogicalPlan plan);
  ~MorselCursor();
  MorselCursor(const MorselCursor&) = delete;
  MorselCursor& operator=(const MorselCursor&) = delete;

  [[nodiscard]] const operators::ExecContext& ctx() const { return ctx_; }
  [[nodiscard]] const planner::LogicalPlan& plan() const { return plan_; }
  [[nodiscard]] size_t position() const { return position_; }
  [[nodiscard]] size_t size() const { return ids_.size(); }

  // The next `count` ids at most (fewer at the end); the cursor moves past
  // them.
  [[nodiscard]] std::span<const core::NodeId> advance(size_t count);

 private:
  std::vector<core::NodeId> ids_;
  operators::ExecContext ctx_;
  planner::LogicalPlan plan_;
  size_t position_ = 0;
};

// Runs the cursor's next wave against `graph`, the query's shareable
// handle, for the query bound to the calling thread: one list of rows per
// morsel, in morsel order (a morsel without rows gives an empty list);
// nullopt once every id was handed out. The cursor moves past the wave
// whether it succeeds or not; on error every row of the wave is released.
[[nodiscard]] QueryExpected<std::optional<std::vector<operators::FrameList>>> morsel_wave(
    MorselCursor& cursor, const core::graph::GraphAccess& graph);

// The cursors alive in the process.
[[nodiscard]] size_t active_morsel_cursors();

}  // namespace cypher::operators::pipeline_par
