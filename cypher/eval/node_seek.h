#pragma once

// The nodes of a label whose property compares as asked with a value,
// through the label's index where it has one: what the index scans read,
// and what a pattern's start looked up once per incoming row reads.

#include <string_view>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"

namespace cypher::eval {

// The nodes of `label` for which `n.property op value` is true, exactly as a
// filter over the label's scan answers it (the comparison of the query, not
// the index's order), in index order when (label, property) has an index
// and the value a key, else in the label's order. Nodes the handle cannot
// read are left out. `op` is not <>.
[[nodiscard]] std::vector<core::NodeId> nodes_where(const core::graph::GraphAccess& graph,
                                                    std::string_view label, std::string_view property,
                                                    ast::ComparisonOperator op, const CypherValue& value);

}  // namespace cypher::eval
