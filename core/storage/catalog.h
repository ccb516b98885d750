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
//
// Each record may take up to kMaxCatalogRecordSize bytes stored uncompressed,
// on the catalog page or past it (catalog_pages.h). A store refuses a new
// name or definition that would take a record past that (StringTableSize and
// check_catalog_fits), so that every store can be saved.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage_error.h"

namespace core::storage {

// The archived size of a table of strings (the names, or the fields of a
// definition list, element by element), kept as strings are added without
// archiving them.
struct StringTableSize {
  uint64_t out_of_line = 0;  // text bytes stored before the entries
  uint64_t strings = 0;

  void add(std::string_view text);
  // The fields of one definition (IndexDef, ConstraintDef).
  template <typename Def>
  void add_fields(const Def& def) {
    for (const std::string* field : def.fields()) add(*field);
  }
  friend bool operator==(const StringTableSize&, const StringTableSize&) = default;
};

// The stored length of a catalog root or a definition list with these
// strings, uncompressed: what a save writes at most.
[[nodiscard]] uint64_t catalog_root_record_bound(const StringTableSize& names);
[[nodiscard]] uint64_t def_list_record_bound(const StringTableSize& fields);

// The lengths of the five catalog records stored uncompressed.
struct CatalogSizes {
  uint64_t root = 0;
  uint64_t node_indexes = 0;
  uint64_t stats = 0;
  uint64_t constraints = 0;
  uint64_t edge_indexes = 0;
};

// RecordTooLarge, with the length of the longest, when a record is longer
// than kMaxCatalogRecordSize.
[[nodiscard]] StorageResult<void> check_catalog_fits(const CatalogSizes& sizes);

struct CatalogRoot {
  std::vector<std::string> names;  // element i is the name with id i
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;

  friend bool operator==(const CatalogRoot&, const CatalogRoot&) = default;

  [[nodiscard]] static StorageResult<std::vector<uint8_t>> archive(std::span<const std::string> names,
                                                                   uint64_t next_node_id,
                                                                   uint64_t next_edge_id);
  [[nodiscard]] static StorageResult<CatalogRoot> read(std::span<const uint8_t> payload);
};

// A property index: on nodes of a label, or on relationships of a type.
struct IndexDef {
  std::string name;
  std::string target;  // label or relationship type name
  std::string key;     // property key name; empty for a type-only index
  friend bool operator==(const IndexDef&, const IndexDef&) = default;

  // The fields in stored order.
  [[nodiscard]] std::array<const std::string*, 3> fields() const { return {&name, &target, &key}; }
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

  // The fields in stored order.
  [[nodiscard]] std::array<const std::string*, 4> fields() const { return {&name, &label, &key, &kind}; }
};

struct ConstraintDefs {
  [[nodiscard]] static StorageResult<std::vector<uint8_t>> archive(std::span<const ConstraintDef> defs);
  [[nodiscard]] static StorageResult<std::vector<ConstraintDef>> read(std::span<const uint8_t> payload);
};

}  // namespace core::storage
