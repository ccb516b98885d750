#pragma once

// GraphStats: the statistics the query planner estimates costs from. Per
// label its node count and average degree, per relationship type its count
// and distinct end nodes, and per (label, property key) value counts, the
// smallest and largest IndexKey and an equi-depth histogram. Computed only on
// request and kept by the store until the next request; later changes of the
// graph do not update them.
//
// A computed GraphStats is never changed: the store replaces its statistics
// whole and hands them out shared, so a reader may keep them for as long as
// it likes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/index_key.h"

namespace core::graph {

class GraphStore;

struct LabelStats {
  uint64_t node_count = 0;
  // Adjacency entries of both directions per node of the label.
  double avg_degree = 0;
  friend bool operator==(const LabelStats&, const LabelStats&) = default;
};

struct EdgeTypeStats {
  uint64_t count = 0;
  uint64_t distinct_sources = 0;
  uint64_t distinct_targets = 0;
  friend bool operator==(const EdgeTypeStats&, const EdgeTypeStats&) = default;
};

struct Histogram {
  // At most kMaxBounds keys in ascending order, the last being the maximum.
  std::vector<IndexKey> bounds;
  // Keys per bucket.
  double depth = 0;
  uint64_t distinct = 0;
  friend bool operator==(const Histogram&, const Histogram&) = default;
};

struct PropertyStats {
  // Present when at least two values have an IndexKey.
  std::optional<Histogram> histogram;
  std::optional<IndexKey> min;
  std::optional<IndexKey> max;
  // Stored entries of the key on the label's nodes whose value is not Null.
  uint64_t non_null = 0;
  // Different non-null values: values of different kinds differ (Int 1 and
  // Float 1.0 are two), floats are the same when their bits are (any two NaNs
  // are the same, -0.0 and 0.0 differ).
  uint64_t distinct = 0;
  friend bool operator==(const PropertyStats&, const PropertyStats&) = default;
};

struct GraphStats {
  static constexpr size_t kMaxBounds = 64;

  // Keyed by name; ordered maps, so that whatever walks them (the file
  // writer, logs) sees one order.
  template <typename V>
  using ByName = std::map<std::string, V, std::less<>>;

  ByName<LabelStats> labels;
  ByName<EdgeTypeStats> edge_types;
  // Keyed by "{label}.{key}".
  ByName<PropertyStats> properties;
  uint64_t total_nodes = 0;
  // Relationships with and without properties.
  uint64_t total_edges = 0;
  // 1 for a store's first analysis, then one more with each.
  uint64_t version = 0;

  friend bool operator==(const GraphStats&, const GraphStats&) = default;
};

// Computes statistics of the store. With an empty label list every label is
// analysed and so is every relationship type; otherwise only the listed
// labels that have nodes, and the relationship types are kept from
// `previous`. Entries of `previous` that this run does not produce are kept.
[[nodiscard]] GraphStats compute_statistics(const GraphStore& store, std::span<const std::string_view> labels,
                                            const GraphStats* previous);

// The histogram bounds of keys sorted ascending: with k keys, b = min(k, 64)
// buckets of depth k / b, bound i (1 to b) being the key at position
// min(k, floor(i * depth)) - 1. None for fewer than two keys.
[[nodiscard]] std::optional<Histogram> build_histogram(std::span<const IndexKey> sorted, uint64_t distinct);

}  // namespace core::graph
