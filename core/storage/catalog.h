#pragma once

// The archived records of the catalog page (PageKind::Catalog):
//
//   slot 0  CatalogRoot: the interner's names in id order and the two id
//           counters. Root (24 bytes, 8-aligned): vector of strings at 0,
//           u64 next node id at 8, u64 next relationship id at 16.
//   slot 1  IndexDefs (node property indexes): name, label, property key.
//   slot 3  ConstraintDefs: name, label, property key, kind ("unique" or
//           "exists").
//   slot 4  IndexDefs (relationship indexes): name, type, property key or
//           the empty string for a type-only index.
//
// A definition list's root (8 bytes, 4-aligned) is one vector of elements
// of three or four strings. Strings longer than 8 bytes are written first,
// element by element and field by field, then the 4-aligned element array,
// then the root. (Slot 2, the statistics, is in stats_record.h.)

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/storage_error.h"

namespace core::storage {

struct CatalogRoot {
  std::vector<std::string> names;  // element i is the name with id i
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;

  friend bool operator==(const CatalogRoot&, const CatalogRoot&) = default;

  [[nodiscard]] static StorageResult<std::vector<uint8_t>> archive(std::span<const std::string> names,
                                                                   uint64_t next_node_id, uint64_t next_edge_id);
  [[nodiscard]] static StorageResult<CatalogRoot> read(std::span<const uint8_t> payload);
};

// A property index: on nodes of a label, or on relationships of a type.
struct IndexDef {
  std::string name;
  std::string target;  // label or relationship type name
  std::string key;     // property key name; empty for a type-only index
  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

struct IndexDefs {
  [[nodiscard]] static StorageResult<std::vector<uint8_t>> archive(std::span<const IndexDef> defs);
  [[nodiscard]] static StorageResult<std::vector<IndexDef>> read(std::span<const uint8_t> payload);
};

struct ConstraintDef {
  std::string name;
  std::string label;
  std::string key;
  std::string kind;  // "unique" or "exists"
  friend bool operator==(const ConstraintDef&, const ConstraintDef&) = default;
};

struct ConstraintDefs {
  [[nodiscard]] static StorageResult<std::vector<uint8_t>> archive(std::span<const ConstraintDef> defs);
  [[nodiscard]] static StorageResult<std::vector<ConstraintDef>> read(std::span<const uint8_t> payload);
};

}  // namespace core::storage
