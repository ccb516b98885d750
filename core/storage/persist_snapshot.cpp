#include "core/storage/persist_snapshot.h"

#include "core/storage/edge_record.h"
#include "core/storage/format.h"
#include "core/storage/node_record.h"
#include "core/storage/record.h"
#include "core/storage/stats_conversion.h"
#include "core/util/try.h"

namespace core::storage {

IndexDef stored_def(const graph::NodeIndexDef& def, const Interner& names) {
  return IndexDef{def.name, std::string(names.name_of(def.label)), std::string(names.name_of(def.key))};
}

ConstraintDef stored_def(const graph::Constraint& c, const Interner& names) {
  return ConstraintDef{c.name, std::string(names.name_of(c.label)), std::string(names.name_of(c.key)),
                       std::string(graph::constraint_kind_text(c.kind))};
}

IndexDef stored_def(const graph::EdgeIndexDef& def, const Interner& names) {
  return IndexDef{def.name, std::string(names.name_of(def.rel_type)),
                  def.key ? std::string(names.name_of(*def.key)) : std::string()};
}

PersistSnapshot PersistSnapshot::build(const graph::GraphStore& store) {
  PersistSnapshot s;
  const Interner& names = store.interner();
  s.names.reserve(names.size());
  names.for_each([&](uint32_t, std::string_view name) { s.names.emplace_back(name); });
  s.next_node_id = store.next_node_id();
  s.next_edge_id = store.next_edge_id();
  for (const graph::NodeIndexDef& def : *store.node_indexes()) s.node_index_defs.push_back(stored_def(def, names));
  for (const graph::Constraint& c : store.constraints()->list()) s.constraint_defs.push_back(stored_def(c, names));
  for (const graph::EdgeIndexDef& def : *store.edge_indexes()) s.edge_index_defs.push_back(stored_def(def, names));
  if (const auto stats = store.statistics()) s.stats = to_stats_record(*stats);
  return s;
}

namespace {

std::vector<uint8_t> enveloped(const std::vector<uint8_t>& payload) { return encode_record(payload); }

}  // namespace

StorageResult<CatalogRecords> CatalogRecords::build(const PersistSnapshot& s) {
  CatalogRecords r;
  r.root = enveloped(TRY(CatalogRoot::archive(s.names, s.next_node_id, s.next_edge_id)));
  r.node_indexes = enveloped(TRY(IndexDefs::archive(s.node_index_defs)));
  r.constraints = enveloped(TRY(ConstraintDefs::archive(s.constraint_defs)));
  r.edge_indexes = enveloped(TRY(IndexDefs::archive(s.edge_index_defs)));
  r.stats = encode_record({});
  CatalogSizes sizes{r.root.size(), r.node_indexes.size(), r.stats.size(), r.constraints.size(),
                     r.edge_indexes.size()};
  TRY(check_catalog_fits(sizes));
  if (s.stats) {
    if (auto payload = StatsRecord::archive(*s.stats)) {
      std::vector<uint8_t> stats = enveloped(*payload);
      sizes.stats = stats.size();
      if (check_catalog_fits(sizes)) r.stats = std::move(stats);
    }
  }
  return r;
}

StorageResult<void> insert_catalog_page(PageManager& pages, const CatalogRecords& records) {
  const uint64_t index = pages.allocate(PageKind::Catalog);
  const PageBytes page = TRY(pages.page_mut(index));
  for (const auto* record :
       {&records.root, &records.node_indexes, &records.stats, &records.constraints, &records.edge_indexes})
    TRY(Page::insert(page, *record));
  pages.set_catalog_page_id(index);
  return {};
}

StorageResult<std::span<const uint8_t>> RecordEncoder::encode() {
  encode_record_into(payload_, record_);
  if (record_.size() > kMaxRecordSize)
    return std::unexpected(StorageError::RecordTooLarge{record_.size(), kMaxRecordSize});
  return std::span<const uint8_t>(record_);
}

StorageResult<std::span<const uint8_t>> RecordEncoder::node(const graph::NodeRecord& node) {
  TRY(ArchivedNode::archive(node.id, node.labels, node.properties.bytes(), node.properties.count(),
                            payload_));
  return encode();
}

StorageResult<std::span<const uint8_t>> RecordEncoder::edge(const graph::EdgeRecord& edge) {
  TRY(ArchivedEdge::archive(edge.id, EdgeTypeId{edge.edge_type}, edge.source, edge.target,
                            edge.properties.bytes(), edge.properties.count(), payload_));
  return encode();
}

StorageResult<std::span<const uint8_t>> RecordEncoder::bare_edge(EdgeId id,
                                                                 const graph::BareEdgeRecord& edge) {
  TRY(ArchivedEdge::archive(id, EdgeTypeId{edge.edge_type}, edge.source, edge.target, {}, 0, payload_));
  return encode();
}

}  // namespace core::storage
