/*
 * Turns a graph store into the bytes a save writes. PersistSnapshot::build copies the catalog data
 * out of the store, and CatalogRecords::build archives it into five records, shrinking only the
 * statistics when room is short. RecordEncoder handles nodes and relationships one at a time,
 * archiving into payload_ and wrapping that into record_, which the returned span views. Catalog
 * sizes are checked from payload lengths before wrapping, whereas a node or relationship is
 * measured after it.
 */
#include "core/storage/persist_snapshot.h"

#include <fmt/format.h>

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
  // The id passed to the callback is dropped, so a name's position in the list is all that ties it
  // to its id.
  names.for_each([&](uint32_t, std::string_view name) { s.names.emplace_back(name); });
  s.next_node_id = store.next_node_id();
  s.next_edge_id = store.next_edge_id();
  for (const graph::NodeIndexDef& def : *store.node_indexes())
    s.node_index_defs.push_back(stored_def(def, names));
  for (const graph::Constraint& c : store.constraints()->list())
    s.constraint_defs.push_back(stored_def(c, names));
  for (const graph::EdgeIndexDef& def : *store.edge_indexes())
    s.edge_index_defs.push_back(stored_def(def, names));
  if (const auto stats = store.statistics()) s.stats = to_stats_record(*stats);
  return s;
}

namespace {

std::vector<uint8_t> enveloped(const std::vector<uint8_t>& payload) { return encode_record(payload); }

// The most of `count` items that `kept(k)` (the record with the first k of
// them, or none when it does not fit) takes: by bisection, since fewer items
// never make a longer record (compression aside, which may leave an item
// out that would have fitted). Sets `record` to the record of that many.
template <typename Kept>
size_t keep_most(size_t count, Kept kept, std::vector<uint8_t>& record) {
  // With count 8 and room for 5, the probes are 4 (fits), 6 (does not) and 5 (fits), and the
  // result is 5. The last probe that fitted is the one for lo, so record matches it.
  size_t lo = 0;      // kept(lo) fits: the caller knows
  size_t hi = count;  // kept(hi) does not
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (auto r = kept(mid)) {
      record = std::move(*r);
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // No probe fitted, or count was 1 and none ran, so record is still unset. Dereferencing relies
  // on the caller having seen kept(0) fit.
  if (lo == 0) record = *kept(0);
  return lo;
}

// The payload of the statistics record that fits beside the other four,
// trimmed as CatalogRecords::build says.
std::vector<uint8_t> fitting_stats(const StatsRecord& full, CatalogSizes sizes, StatsLeftOut& left_out) {
  // Tries a candidate against the fixed sizes of the other four records; only the stats entry of
  // this local copy changes between tries. A candidate that cannot be archived counts as one that
  // does not fit.
  const auto fits = [&](const StatsRecord& candidate) -> std::optional<std::vector<uint8_t>> {
    auto payload = StatsRecord::archive(candidate);
    if (!payload) return std::nullopt;
    sizes.stats = raw_record_size(payload->size());
    if (!check_catalog_fits(sizes)) return std::nullopt;
    return std::move(*payload);
  };
  // Checked apart from the size, since trimming is meant for statistics that are too long, not for
  // ones that fail to archive.
  if (!StatsRecord::archive(full)) {
    left_out.everything = true;
    return {};
  }
  if (auto record = fits(full)) return std::move(*record);
  StatsRecord stats = full;
  std::vector<uint8_t> record;

  // The histograms of the last properties first.
  for (const auto& p : full.properties) left_out.histograms += p.stats.histogram ? 1 : 0;
  const auto with_histograms = [&](size_t k) {
    // Copies back from full as well as clearing, because bisection may probe a larger k after a
    // smaller one.
    for (size_t i = 0; i < stats.properties.size(); ++i)
      stats.properties[i].stats.histogram = i < k ? full.properties[i].stats.histogram : std::nullopt;
    return fits(stats);
  };
  if (with_histograms(0)) {
    // Keeping all the histograms is the full record that just failed, which meets the upper bound
    // keep_most assumes.
    const size_t k = keep_most(full.properties.size(), with_histograms, record);
    // k counts properties, not histograms: with histograms on properties 0, 2 and 5 and k = 3, two
    // are kept and one stays counted as left out.
    for (size_t i = 0; i < k; ++i) left_out.histograms -= full.properties[i].stats.histogram ? 1 : 0;
    return record;
  }
  // Then the last entries of each list, the lists in this order.
  const auto trim = [&](auto& list, const auto all, size_t& dropped) {
    const auto first = [&](size_t k) {
      list.assign(all.begin(), all.begin() + static_cast<ptrdiff_t>(k));
      return fits(stats);
    };
    // Room freed by emptying an earlier list may let this one stay whole, with nothing counted as
    // dropped.
    if (auto whole = first(all.size())) {
      record = std::move(*whole);
      return true;
    }
    if (!first(0)) {
      dropped = all.size();
      return false;
    }
    const size_t k = keep_most(all.size(), first, record);
    dropped = all.size() - k;
    return true;
  };
  // Starts from stats.properties, whose histograms are already cleared; full.properties would
  // bring them back.
  if (trim(stats.properties, stats.properties, left_out.properties)) return record;
  if (trim(stats.edge_types, full.edge_types, left_out.edge_types)) return record;
  if (trim(stats.labels, full.labels, left_out.labels)) return record;
  // Not even the totals.
  left_out = StatsLeftOut{};
  left_out.everything = true;
  return {};
}

}  // namespace

std::string StatsLeftOut::describe() const {
  // The flag overrides the counts; with neither set the text is empty.
  if (everything) return "all statistics";
  std::string out;
  const auto add = [&](size_t n, std::string_view what) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", n, what);
  };
  add(histograms, "histograms");
  add(properties, "property entries");
  add(edge_types, "relationship type entries");
  add(labels, "label entries");
  return out;
}

StorageResult<CatalogRecords> CatalogRecords::build(const PersistSnapshot& s) {
  const auto root = TRY(CatalogRoot::archive(s.names, s.next_node_id, s.next_edge_id));
  const auto node_indexes = TRY(IndexDefs::archive(s.node_index_defs));
  const auto constraints = TRY(ConstraintDefs::archive(s.constraint_defs));
  const auto edge_indexes = TRY(IndexDefs::archive(s.edge_index_defs));
  const CatalogSizes sizes{raw_record_size(root.size()), raw_record_size(node_indexes.size()),
                           raw_record_size(0), raw_record_size(constraints.size()),
                           raw_record_size(edge_indexes.size())};
  // Checked with an empty statistics payload, so a failure here comes from the names or
  // definitions, and the empty record that fitting_stats falls back to is known to fit.
  TRY(check_catalog_fits(sizes));
  CatalogRecords r;
  r.root = enveloped(root);
  r.node_indexes = enveloped(node_indexes);
  r.constraints = enveloped(constraints);
  r.edge_indexes = enveloped(edge_indexes);
  // Built last because the statistics get only the room the other four leave.
  r.stats = enveloped(s.stats ? fitting_stats(*s.stats, sizes, r.stats_left_out) : std::vector<uint8_t>());
  return r;
}

// Expects the archived payload in payload_. The limit applies to the finished record, envelope
// included, and is the same one PageManager::insert_record enforces.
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
  return this->edge(edge.id, edge.edge_type, edge.source, edge.target, edge.properties.bytes(),
                    edge.properties.count());
}

StorageResult<std::span<const uint8_t>> RecordEncoder::edge(EdgeId id, const graph::PackedEdgeRecord& edge) {
  return this->edge(id, edge.edge_type, edge.source(), edge.target(), edge.properties.bytes(),
                    edge.properties.count());
}

StorageResult<std::span<const uint8_t>> RecordEncoder::bare_edge(EdgeId id,
                                                                 const graph::BareEdgeRecord& edge) {
  return this->edge(id, edge.edge_type, edge.source, edge.target, {}, 0);
}

// The other relationship overloads and bare_edge end here, so the same field values give the same
// stored form whichever record type they came from.
StorageResult<std::span<const uint8_t>> RecordEncoder::edge(EdgeId id, uint32_t type, NodeId source,
                                                            NodeId target, std::span<const uint8_t> props,
                                                            uint16_t prop_count) {
  TRY(ArchivedEdge::archive(id, EdgeTypeId{type}, source, target, props, prop_count, payload_));
  return encode();
}

}  // namespace core::storage
