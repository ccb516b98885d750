#pragma once

// ReadOnlyMorselGraph: the handle through which every worker of a parallel
// query reads the graph. It wraps the query's shareable handle (what
// as_sync_graph gave: a store or a read transaction, which guard themselves
// and allow many readers at once) and refuses every change, so a pipeline
// copy running on a pool thread can read but never write, whatever operator
// it contains. It lives on the stack of the thread that runs one slice and
// owns nothing.
//
// as_sync_graph answers the wrapped handle, so an operator inside a slice
// that fans out again gets the real shareable handle.
//
// Threads: one per view; the wrapped handle is shared.

#include "core/graph/forwarding_graph_access.h"

namespace core::graph {

class ReadOnlyMorselGraph final : public ForwardingGraphAccess<ReadOnlyMorselGraph, ReadOnlyGraphAccess> {
 public:
  using Forwarding = ForwardingGraphAccess<ReadOnlyMorselGraph, ReadOnlyGraphAccess>;
  explicit ReadOnlyMorselGraph(const GraphAccess& shared) : shared_(shared) {}

  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return &shared_; }

 private:
  friend Forwarding;
  // The wrapped handle protects its own reads and decides its records.
  static constexpr bool kOwnedRecords = false;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    return fn(shared_);
  }

  const GraphAccess& shared_;
};

}  // namespace core::graph

extern template class core::graph::ForwardingGraphAccess<core::graph::ReadOnlyMorselGraph,
                                                         core::graph::ReadOnlyGraphAccess>;
