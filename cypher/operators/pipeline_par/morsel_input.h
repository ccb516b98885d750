#pragma once

// The hand-over of one slice of source node ids from a parallel driver to the
// scan at the bottom of the pipeline copy it runs on the same thread. The
// driver stores the slice before it builds and drains the copy; the first
// scan of the copy that can start a pipeline (AllNodesScan,
// NodeIndexRangeScan) takes it on its first pull and scans exactly those ids
// in their order instead of asking the graph. Outside a slice the slot is
// empty, so scans of ordinary pull trees read the graph as usual.
//
// Threads: one slot per thread, used only by that thread.

#include <optional>
#include <vector>

#include "core/ids.h"

namespace cypher::operators::pipeline_par {

// Stores `ids` as the calling thread's slice, releasing any list already
// there.
void set_morsel_input(std::vector<core::NodeId> ids);

// Moves the calling thread's slice out, leaving the slot empty; none when no
// slice is stored (an empty list is a slice without ids).
[[nodiscard]] std::optional<std::vector<core::NodeId>> take_morsel_input();

}  // namespace cypher::operators::pipeline_par
