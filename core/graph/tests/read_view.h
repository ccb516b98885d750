#pragma once

// Read-only handles over a store for the tests, plugged into the forwarding
// base as any reading handle is: the refusals of ReadOnlyGraphAccess, every
// read forwarded to the store. ReadView copies records as a transaction's
// view would, and optionally answers no index lookups (a handle that cannot
// answer them).

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/graph/store.h"

namespace core::graph::testing_support {

// A read-only view of a store for tests and benchmarks: `Handle` derives
// from it and overrides what it answers differently (calling
// ForwardingGraphAccess::name for the store's answer). `kOwned`: records
// copied as a transaction's view copies them, or borrowed from the store.
template <typename Handle, bool kOwned = true>
class StoreView : public ForwardingGraphAccess<Handle, ReadOnlyGraphAccess> {
 public:
  explicit StoreView(const GraphStore& store) : store_(store) {}
  const GraphAccess* as_sync_graph() const override { return nullptr; }

 private:
  friend ForwardingGraphAccess<Handle, ReadOnlyGraphAccess>;
  static constexpr bool kOwnedRecords = kOwned;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    return fn(store_);
  }

  const GraphStore& store_;
};

class ReadView final : public StoreView<ReadView> {
 public:
  enum class Lookups : uint8_t { Answered, None };

  explicit ReadView(const GraphStore& store, Lookups lookups = Lookups::Answered)
      : StoreView(store), lookups_(lookups) {}
  std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label, std::string_view key,
                                                       const IndexKey& value) const override {
    if (lookups_ == Lookups::None) return std::nullopt;
    return ForwardingGraphAccess::node_index_lookup(label, key, value);
  }
  std::optional<std::vector<NodeId>> node_index_range(std::string_view label, std::string_view key,
                                                      const RangeBound& lower,
                                                      const RangeBound& upper) const override {
    if (lookups_ == Lookups::None) return std::nullopt;
    return ForwardingGraphAccess::node_index_range(label, key, lower, upper);
  }
  std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type, std::string_view key,
                                                       const IndexKey& value) const override {
    if (lookups_ == Lookups::None) return std::nullopt;
    return ForwardingGraphAccess::edge_index_lookup(type, key, value);
  }

 private:
  Lookups lookups_;
};

}  // namespace core::graph::testing_support
