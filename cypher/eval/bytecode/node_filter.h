#pragma once

// Compiled predicates over blocks of nodes: the road of a filter right over a
// node scan. filter_node_ids keeps the nodes for which run_predicate holds on
// a row that binds one slot to a reference to the node and leaves every other
// slot null, in the order given.
//
// A predicate that compares one property of that slot with an integer
// constant or parameter (v.key > 5, $min <= v.key) is answered for the whole
// block from one batch read of the stored integers
// (GraphAccess::node_int_properties_batch), with the key resolved once per
// block and no runtime value built per node. An equality with a String
// constant or parameter is answered the same way, the stored texts compared
// in place (GraphAccess::node_text_matches); where the handle keeps the
// key's text hashes (FilterColumns), the hashes decide first and only the
// nodes whose hash is the text's are compared in place. A node whose property is not a
// stored integer (absent, another kind, a tagged temporal text) or that the
// graph cannot read, and every predicate of another shape, runs through
// run_predicate, so that the kept nodes and the first error are those of the
// general road.
//
// Reads the program, the graph and the parameters of the query bound to the
// calling thread; any thread, one block per call.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/graph/node_columns.h"
#include "core/ids.h"
#include "cypher/eval/bytecode/program.h"
#include "cypher/query_error.h"

namespace cypher::eval::bytecode {

// `program` is exactly LoadSlot, GetProperty, a LoadConst or LoadParam, then
// one of the six comparisons, or the value load first and the property after
// it.
struct PropertyComparison {
  uint16_t slot = 0;
  uint16_t key = 0;                 // index into property_keys
  Opcode op = Opcode::Eq;           // as if the property were on the left
  Opcode load = Opcode::LoadConst;  // LoadConst or LoadParam
  uint16_t value = 0;               // the load's operand
};

// The comparison `program` is, or none.
[[nodiscard]] std::optional<PropertyComparison> property_comparison(const Program& program);

// What filter_node_ids may read beside the graph, found once per scan.
struct FilterColumns {
  uint32_t key = core::graph::GraphAccess::kNoKey;  // the key of the hashes
  // Of the handle's state: a node's hash is its text's or kNotText for any
  // other value (core/graph/node_columns.h).
  std::shared_ptr<const core::graph::NodeTextHashes> text_hashes;
};

// The text hashes of the compared key when `program` is an equality of a
// property of `slot` with a text and `graph` keeps such hashes (a
// NodeColumnSource); empty otherwise. Reads the parameters of the query
// bound to the calling thread.
[[nodiscard]] FilterColumns filter_columns(const Program& program, size_t slot,
                                           const core::graph::GraphAccess& graph);

// Appends to `kept`, in order, the ids of `ids` for which `program` holds
// with a NodeRef of the id in `slot` of a row of `width` null cells (at
// least slot + 1). On an error, `kept` ends with the nodes that passed
// before the one that failed, and the error is returned: what a caller that
// stops at the first error would have seen.
[[nodiscard]] QueryExpected<void> filter_node_ids(const Program& program, size_t slot, size_t width,
                                                  std::span<const core::NodeId> ids,
                                                  const core::graph::GraphAccess& graph,
                                                  std::vector<core::NodeId>& kept,
                                                  const FilterColumns* columns = nullptr);

}  // namespace cypher::eval::bytecode
