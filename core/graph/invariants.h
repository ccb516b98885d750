#pragma once

// A full consistency check of a GraphStore, for tests (after randomised
// changes, rollbacks, copies and loads): the tables against each other, the
// adjacency of both directions, the label and type sets, every property
// index, the change sets, the used property keys and the memory estimate. It
// walks the whole store, so it costs time proportional to its size.

#include <string>
#include <vector>

#include "core/graph/store.h"

namespace core::graph {

// One line per broken invariant; empty when the store is consistent.
[[nodiscard]] std::vector<std::string> check_invariants(const GraphStore& store);

}  // namespace core::graph
