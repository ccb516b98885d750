/*
 * Gives each graph store test a fresh store, short verbs to fill it, and converters from typed ids
 * to plain integers that matchers can compare. A verb that fails records the failure and returns
 * id 0 instead of stopping, so the test goes on and may report further failures that follow from
 * the first.
 */
#pragma once

// Helpers shared by the graph store tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/invariants.h"
#include "core/graph/store.h"

namespace core::graph::testing_support {

inline PropertyMap props(std::initializer_list<PropertyMap::Entry> entries) {
  return PropertyMap(std::vector<PropertyMap::Entry>(entries));
}

// A store with verbs for the tests; every verb expects success.
class StoreFixture : public ::testing::Test {
 protected:
  NodeId node(std::initializer_list<std::string_view> labels = {}, PropertyMap p = {}) {
    const std::vector<std::string_view> l(labels);
    auto id = store.create_node(l, std::move(p));
    EXPECT_TRUE(id.has_value());
    return id.value_or(NodeId{});
  }
  EdgeId edge(NodeId from, NodeId to, std::string_view type = "T", PropertyMap p = {}) {
    auto id = store.create_edge(from, to, type, std::move(p));
    EXPECT_TRUE(id.has_value());
    return id.value_or(EdgeId{});
  }
  // UINT32_MAX marks a name that was never interned. It cannot clash with a real id, because the
  // interner refuses to issue that number.
  uint32_t id_of(std::string_view name) const { return store.interner().lookup(name).value_or(UINT32_MAX); }

  void expect_consistent() const { EXPECT_THAT(check_invariants(store), ::testing::IsEmpty()); }

  GraphStore store;
};

template <typename Id>
std::vector<uint64_t> raw(std::vector<Id> ids) {
  std::vector<uint64_t> out;
  for (Id id : ids) out.push_back(id.value);
  return out;
}

template <typename Id>
std::vector<uint64_t> sorted_raw(std::vector<Id> ids) {
  // For results whose order is not part of the check; raw keeps the order.
  std::vector<uint64_t> out = raw(std::move(ids));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace core::graph::testing_support
