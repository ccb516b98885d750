#pragma once

// A read-only handle over a store for the tests, plugged into the forwarding
// base as any reading handle is: the refusals of ReadOnlyGraphAccess, every
// read forwarded to the store, records copied as a transaction's view would,
// and optionally no index lookups (a handle that cannot answer them).

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/graph/store.h"

namespace core::graph::testing_support {

class ReadView final : public ForwardingGraphAccess<ReadView, ReadOnlyGraphAccess> {
 public:
  enum class Lookups : uint8_t { Answered, None };

  explicit ReadView(const GraphStore& store, Lookups lookups = Lookups::Answered)
      : s_(store), lookups_(lookups) {}

  const GraphAccess* as_sync_graph() const override { return nullptr; }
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
  friend ForwardingGraphAccess;
  static constexpr bool kOwnedRecords = true;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    return fn(s_);
  }

  const GraphStore& s_;
  Lookups lookups_;
};

}  // namespace core::graph::testing_support
