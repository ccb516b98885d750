#pragma once

// The archived statistics (catalog slot 2), written from and read into plain
// structs that mirror the store's statistics field by field. Root (64 bytes,
// 8-aligned):
//
//   0  u64 total nodes          28  map of relationship types
//   8  u64 total relationships  40  map of "{label}.{key}" properties
//   16 map of labels            52  4 zero bytes
//                               56  u64 version
//
// A map is an i32 offset (from the map field), a u32 entry count and a u32
// capacity (equal to the count); its entries lie contiguously, 8-aligned:
//
//   label     24 bytes: string name, u64 node count, f64 average degree
//   type      32 bytes: string name, u64 count, u64 distinct sources,
//             u64 distinct targets
//   property  88 bytes: string key, u64 non-null, u64 distinct, key min (24),
//             key max (40), u8 has histogram (56), f64 depth (64),
//             u64 histogram distinct (72), vector of bound keys (80)
//   key       16 bytes: u8 kind (0 none, 1 bool, 2 integer, 3 float,
//             4 string), 7 zero bytes, then the u64 value, the f64 bits or
//             the 8-byte string
//
// Entries are stored in the order given and read back in that order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/storage_error.h"

namespace core::storage {

// A ranked value: the kinds of the index key (boolean, integer, float, text).
using StatsKey = std::variant<bool, int64_t, double, std::string>;

struct StatsHistogram {
  std::vector<StatsKey> bounds;
  double depth = 0;
  uint64_t distinct = 0;
  friend bool operator==(const StatsHistogram&, const StatsHistogram&) = default;
};

struct StatsProperty {
  std::optional<StatsHistogram> histogram;
  std::optional<StatsKey> min;
  std::optional<StatsKey> max;
  uint64_t non_null = 0;
  uint64_t distinct = 0;
  friend bool operator==(const StatsProperty&, const StatsProperty&) = default;
};

struct StatsRecord {
  struct Label {
    std::string name;
    uint64_t node_count = 0;
    double avg_degree = 0;
    friend bool operator==(const Label&, const Label&) = default;
  };
  struct EdgeType {
    std::string name;
    uint64_t count = 0;
    uint64_t distinct_sources = 0;
    uint64_t distinct_targets = 0;
    friend bool operator==(const EdgeType&, const EdgeType&) = default;
  };
  struct Property {
    std::string key;  // "{label}.{key}"
    StatsProperty stats;
    friend bool operator==(const Property&, const Property&) = default;
  };

  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;
  std::vector<Label> labels;
  std::vector<EdgeType> edge_types;
  std::vector<Property> properties;
  uint64_t version = 0;

  friend bool operator==(const StatsRecord&, const StatsRecord&) = default;

  [[nodiscard]] static StorageResult<std::vector<uint8_t>> archive(const StatsRecord& stats);
  [[nodiscard]] static StorageResult<StatsRecord> read_archived(std::span<const uint8_t> payload);
};

}  // namespace core::storage
