#pragma once

// The per-thread slot through which a parallel driver hands one morsel of
// source node ids to the pipeline copy it runs on a thread. The driver puts
// the ids in before pulling the copy; the first morsel-aware scan
// (AllNodesScan, NodeIndexRangeScan) pulled on the thread takes them out and
// scans exactly those, so a later scan on the same thread finds the slot
// empty and reads its whole source. The slot's storage lives until the
// thread ends.

#include <optional>
#include <vector>

#include "core/ids.h"

namespace cypher::operators {

// Replaces what the slot of the calling thread holds.
void set_morsel_input(std::vector<core::NodeId> ids);

// What the slot of the calling thread holds, leaving it empty; none when no
// morsel was handed in (an empty list is a morsel without ids).
[[nodiscard]] std::optional<std::vector<core::NodeId>> take_morsel_input();

}  // namespace cypher::operators
