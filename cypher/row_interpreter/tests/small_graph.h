#pragma once

// A graph built edge by edge for the row interpreter's and the expansion's
// tests: nodes by label and name, relationships by type.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/cypher_value.h"

namespace cypher::row_interpreter::testing {

class SmallGraph {
 public:
  // A node with `labels` and, when `name` is not empty, {name: name}.
  core::NodeId node(std::string_view name = {}, std::initializer_list<std::string_view> labels = {}) {
    std::vector<std::string_view> l(labels);
    core::PropertyMap props;
    if (!name.empty()) props = core::PropertyMap({{"name", core::PropertyValue(std::string(name))}});
    auto id = store.create_node(l, std::move(props));
    EXPECT_TRUE(id.has_value());
    return id.value_or(core::NodeId{0});
  }

  core::EdgeId edge(core::NodeId from, core::NodeId to, std::string_view type = "T") {
    auto id = store.create_edge(from, to, type, core::PropertyMap());
    EXPECT_TRUE(id.has_value());
    return id.value_or(core::EdgeId{0});
  }

  // The relationship as rows hold it.
  CypherEdgeRef ref(core::EdgeId id) const {
    auto record = store.get_edge(id);
    EXPECT_TRUE(record.has_value());
    return CypherEdgeRef{id, core::EdgeTypeId{(*record)->edge_type}, (*record)->source, (*record)->target};
  }

  // `n` nodes in a row, each joined to the next by a T relationship.
  std::vector<core::NodeId> chain(size_t n) {
    std::vector<core::NodeId> nodes;
    for (size_t i = 0; i < n; ++i) {
      nodes.push_back(node());
      if (i > 0) edge(nodes[i - 1], nodes[i]);
    }
    return nodes;
  }

  core::graph::GraphStore store;
};

}  // namespace cypher::row_interpreter::testing
