#pragma once

// What the writers of a database file take from a GraphStore: the catalog
// (names, id counters, index and constraint definitions, statistics) as an
// owned copy, and the stored form of each node and relationship record,
// encoded one at a time straight from the store's tables (a copy of every
// record first would double the memory of a save).
//
// The store must not change while a snapshot or an encoder reads it: the
// writers run under the store's exclusive access, or on a private copy.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/records.h"
#include "core/graph/store.h"
#include "core/storage/catalog.h"
#include "core/storage/format.h"
#include "core/storage/page_manager.h"
#include "core/storage/stats_record.h"
#include "core/storage_error.h"

namespace core::storage {

// A definition of the store as a save stores it: names in place of ids, a
// type-only relationship index with an empty key.
[[nodiscard]] IndexDef stored_def(const graph::NodeIndexDef& def, const Interner& names);
[[nodiscard]] ConstraintDef stored_def(const graph::Constraint& constraint, const Interner& names);
[[nodiscard]] IndexDef stored_def(const graph::EdgeIndexDef& def, const Interner& names);

struct PersistSnapshot {
  // The interner's names in id order.
  std::vector<std::string> names;
  uint64_t next_node_id = 0;
  uint64_t next_edge_id = 0;
  std::vector<IndexDef> node_index_defs;
  std::vector<ConstraintDef> constraint_defs;
  // A type-only index has an empty key.
  std::vector<IndexDef> edge_index_defs;
  std::optional<StatsRecord> stats;

  [[nodiscard]] static PersistSnapshot build(const graph::GraphStore& store);
};

// What of the statistics a save left out for want of room in their catalog
// record (or because they could not be archived at all).
struct StatsLeftOut {
  size_t histograms = 0;
  size_t properties = 0;
  size_t edge_types = 0;
  size_t labels = 0;
  bool everything = false;

  [[nodiscard]] bool any() const {
    return everything || histograms != 0 || properties != 0 || edge_types != 0 || labels != 0;
  }
  // For the log: "12 histograms, 3 property entries".
  [[nodiscard]] std::string describe() const;
};

// The five catalog records, archived and enveloped.
struct CatalogRecords {
  std::vector<uint8_t> root;
  std::vector<uint8_t> node_indexes;
  std::vector<uint8_t> stats;  // empty payload when there are none
  std::vector<uint8_t> constraints;
  std::vector<uint8_t> edge_indexes;
  StatsLeftOut stats_left_out;

  // RecordTooLarge when the names or a definition list would make a record
  // longer than a catalog record may be (check_catalog_fits); Serialization
  // for a name too long to archive. The statistics are a cache, the names
  // and definitions are not: of statistics too large for one record, as
  // much is kept as fits, shedding first the histograms, then property
  // entries, then relationship types, then labels, each from the end of its
  // list (stats_left_out counts what went). Statistics that cannot be
  // archived are left out whole (an empty record).
  [[nodiscard]] static StorageResult<CatalogRecords> build(const PersistSnapshot& snapshot);

  // The records in slot order, for write_catalog (catalog_pages.h).
  [[nodiscard]] std::array<std::span<const uint8_t>, kCatalogSlots> slots() const {
    return {root, node_indexes, stats, constraints, edge_indexes};
  }
};

// The stored form of nodes and relationships, in buffers reused from one
// record to the next: a returned span is valid until the next call.
class RecordEncoder {
 public:
  // RecordTooLarge when the record would not fit a page.
  [[nodiscard]] StorageResult<std::span<const uint8_t>> node(const graph::NodeRecord& node);
  [[nodiscard]] StorageResult<std::span<const uint8_t>> edge(const graph::EdgeRecord& edge);
  // The same bytes as for the EdgeRecord it was made from.
  [[nodiscard]] StorageResult<std::span<const uint8_t>> edge(EdgeId id, const graph::PackedEdgeRecord& edge);
  // A relationship without properties: entry count 0, no property bytes.
  [[nodiscard]] StorageResult<std::span<const uint8_t>> bare_edge(EdgeId id,
                                                                  const graph::BareEdgeRecord& edge);

 private:
  [[nodiscard]] StorageResult<std::span<const uint8_t>> encode();
  [[nodiscard]] StorageResult<std::span<const uint8_t>> edge(EdgeId id, uint32_t type, NodeId source,
                                                             NodeId target, std::span<const uint8_t> props,
                                                             uint16_t prop_count);

  std::vector<uint8_t> payload_;
  std::vector<uint8_t> record_;
};

}  // namespace core::storage
