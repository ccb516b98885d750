// Database::load: the bytes of a database file become a Database. The header
// and every page are checked (map_file), the catalog gives the names, the id
// counters and the definitions, then the node and the relationship pages are
// decoded in parallel, side by side, batch by batch, each batch going into
// the store (graph/rebuild.h) while the next one decodes.
//
// Every count and id taken from the file is checked before it sizes
// anything or reaches the store, which relies on ids below 2^32 and on
// label, type and key ids that name an interned name.

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "core/graph/rebuild.h"
#include "core/memory_accounting.h"
#include "core/parallel/parallel.h"
#include "core/storage/catalog.h"
#include "core/storage/catalog_pages.h"
#include "core/storage/database.h"
#include "core/storage/edge_record.h"
#include "core/storage/file_limits.h"
#include "core/storage/node_record.h"
#include "core/storage/record.h"
#include "core/storage/stats_conversion.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

using graph::GraphStore;
using graph::LoadedEdge;
using graph::NodeRecord;

StorageError invalid_file(std::string text) { return StorageError::InvalidFormat{std::move(text)}; }

// Memory is polled, not checked per allocation: every 16 pages of the walk,
// and in a decoding pass every 64 records or 1 MiB of decoded payload,
// whichever comes first (a record may decode to megabytes).
constexpr uint64_t kPagesPerPoll = 16;
constexpr uint64_t kRecordsPerPoll = 64;
constexpr uint64_t kBytesPerPoll = uint64_t{1} << 20;
// Pages decoded as one piece of a parallel pass, into one chunk, and pages
// decoded while the batch before is taken into the store.
constexpr size_t kPagesPerPiece = 4;
constexpr size_t kPagesPerBatch = 256;
// The shortest record that can decode: the envelope's flag, the u32 length
// of a compressed payload and one byte of its block. With its slot entry it
// bounds how many records a page, and so the file, has room for.
constexpr size_t kMinRecordBytes = 6;
constexpr size_t kPageRoom = (kPageSize - kPageHeaderSize) / (kMinRecordBytes + kSlotSize);

// The decoded records of a few pages, in page and slot order, and where
// each lies (with whether a relationship is bare: the records themselves go
// to the store while their locations are taken).
template <typename T, typename Id>
struct DecodedPiece {
  struct Place {
    Id id;
    RecordLocation at;
    bool bare = false;
  };
  std::vector<T> records;
  std::vector<Place> places;
};
using NodePiece = DecodedPiece<NodeRecord, NodeId>;
using EdgePiece = DecodedPiece<LoadedEdge, EdgeId>;

NodeId id_of(const NodeRecord& n) { return n.id; }
EdgeId id_of(const LoadedEdge& e) { return e.record.id; }
bool bare(const NodeRecord&) { return false; }
bool bare(const LoadedEdge& e) { return e.bare; }

// Shared by the pieces of one decoding pass.
class PassState {
 public:
  // What a piece decoded since its last memory check.
  struct Since {
    uint64_t records = 0;
    uint64_t bytes = 0;
  };
  // Runs the memory check for the first record of a piece, then after 64
  // records or 1 MiB of payload, given the record's bytes once decoded.
  // Pieces count for themselves: one counter shared by every thread would
  // cost more than the decoding.
  [[nodiscard]] bool count_record(Since& since, uint64_t bytes) {
    const bool due = since.records == 0 || since.records >= kRecordsPerPoll || since.bytes >= kBytesPerPoll;
    if (due) since = Since{};
    ++since.records;
    since.bytes += bytes;
    return !due || poll();
  }
  // Runs the memory check; false (and the pass fails) when it fails.
  [[nodiscard]] bool poll() {
    if (auto r = check_memory_limit(); !r) {
      fail(r.error());
      return false;
    }
    return true;
  }
  [[nodiscard]] bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  // The first error wins.
  void fail(StorageError e) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(e);
    }
    stop_.store(true, std::memory_order_relaxed);
  }
  [[nodiscard]] std::optional<StorageError> take_error() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<StorageError> error_;
};

// What a record may refer to.
struct Limits {
  uint64_t names = 0;
};

StorageResult<graph::CompactProps> checked_props(std::span<const uint8_t> bytes, uint16_t count,
                                                 const Limits& limits, std::string_view what, uint64_t id) {
  graph::CompactProps props(bytes, count);
  if (auto ok = props.validate(); !ok)
    return std::unexpected(invalid_file(fmt::format("{} {}: {}", what, id, ok.error().message())));
  bool known = true;
  props.for_each_key([&](uint32_t key) { known = known && key < limits.names; });
  if (!known)
    return std::unexpected(invalid_file(fmt::format("{} {} holds an unknown property key", what, id)));
  return props;
}

StorageError serialization(const StorageError& e) { return StorageError::Serialization{e.message()}; }

StorageResult<NodeRecord> decode_node(std::span<const uint8_t> bytes, const Limits& limits,
                                      std::vector<uint8_t>& scratch) {
  const auto payload = decode_record_view(bytes, scratch);
  if (!payload) return std::unexpected(serialization(payload.error()));
  const ArchivedNode a = TRY(ArchivedNode::read(*payload));
  if (a.id.value >= GraphStore::kIdLimit)
    return std::unexpected(invalid_file(fmt::format("node id {} is past the id limit", a.id.value)));
  NodeRecord n{a.id, {}, {}};
  for (size_t i = 0; i < a.label_count(); ++i) {
    const uint32_t label = a.label(i);
    if (label >= limits.names)
      return std::unexpected(
          invalid_file(fmt::format("node {} has an unknown label id {}", a.id.value, label)));
    // A label listed twice is held once, as the store holds labels.
    if (!n.has_label(label)) n.labels.push_back(label);
  }
  n.properties = TRY(checked_props(a.props, a.prop_count, limits, "node", a.id.value));
  return n;
}

StorageResult<LoadedEdge> decode_edge(std::span<const uint8_t> bytes, const Limits& limits,
                                      std::vector<uint8_t>& scratch) {
  const auto payload = decode_record_view(bytes, scratch);
  if (!payload) return std::unexpected(serialization(payload.error()));
  const ArchivedEdge a = TRY(ArchivedEdge::read(*payload));
  for (const uint64_t id : {a.id.value, a.source.value, a.target.value})
    if (id >= GraphStore::kIdLimit)
      return std::unexpected(
          invalid_file(fmt::format("relationship {} names an id past the id limit", a.id.value)));
  if (a.type.value >= limits.names)
    return std::unexpected(
        invalid_file(fmt::format("relationship {} has an unknown type id {}", a.id.value, a.type.value)));
  LoadedEdge e{graph::EdgeRecord{a.id, a.source, a.target, a.type.value, {}}, a.bare()};
  if (!e.bare)
    e.record.properties = TRY(checked_props(a.props, a.prop_count, limits, "relationship", a.id.value));
  return e;
}

// Decodes the records of `pages` in parallel, a few pages per piece; the
// pieces come back in page order, then slot order. A failure stops the pass
// through `state`.
template <typename Piece, typename Decode>
std::vector<Piece> decode_pages(const PageManager& pm, std::span<const uint64_t> pages, Decode& decode,
                                PassState& state) {
  const size_t pieces = (pages.size() + kPagesPerPiece - 1) / kPagesPerPiece;
  std::vector<Piece> chunks(pieces);
  parallel::parallel_for(0, pieces, 1, [&](size_t lo, size_t hi) {
    std::vector<uint8_t> scratch;
    PassState::Since since;
    for (size_t piece = lo; piece < hi; ++piece) {
      Piece& out = chunks[piece];
      const size_t begin = piece * kPagesPerPiece;
      const size_t end = std::min(pages.size(), begin + kPagesPerPiece);
      size_t slots = 0;
      for (size_t p = begin; p < end; ++p)
        slots += std::min<size_t>(Page::slot_count(*pm.page(pages[p])), kPageRoom);
      out.records.reserve(slots);
      out.places.reserve(slots);
      for (size_t p = begin; p < end; ++p) {
        const uint64_t index = pages[p];
        // Listed by the page walk, so present.
        const ConstPageBytes page = *pm.page(index);
        const uint16_t count = Page::slot_count(page);
        for (uint16_t s = 0; s < count; ++s) {
          if (state.stopped()) return;
          auto bytes = Page::slot(page, s);
          if (!bytes && bytes.error().is<StorageError::SlotTombstoned>()) continue;
          if (!state.count_record(since, bytes ? decoded_size_bound(*bytes) : 0)) return;
          using T = decltype(out.records)::value_type;
          auto record = bytes ? decode(*bytes, scratch) : StorageResult<T>(std::unexpected(bytes.error()));
          if (!record) {
            state.fail(std::move(record.error()));
            return;
          }
          out.places.push_back({id_of(*record), RecordLocation{index, s}, bare(*record)});
          out.records.push_back(std::move(*record));
        }
      }
    }
  });
  return chunks;
}

// Decodes the records of `pages` and hands them, piece by piece and in
// order, to `take`: one batch of pages is decoded in parallel while the
// pieces of the one before are taken, so only two batches of decoded
// records exist at a time.
template <typename Piece, typename Decode, typename Take>
StorageResult<void> decode_into(const PageManager& pm, const std::vector<uint64_t>& pages, Decode decode,
                                Take take) {
  PassState state;
  const size_t batches = (pages.size() + kPagesPerBatch - 1) / kPagesPerBatch;
  std::vector<Piece> ready;
  for (size_t b = 0; b <= batches && !state.stopped(); ++b) {
    std::vector<Piece> next;
    parallel::join(
        [&] {
          if (b == batches) return;
          const size_t first = b * kPagesPerBatch;
          const auto batch =
              std::span<const uint64_t>(pages).subspan(first, std::min(kPagesPerBatch, pages.size() - first));
          next = decode_pages<Piece>(pm, batch, decode, state);
        },
        [&] {
          for (auto& piece : ready) take(std::move(piece));
        });
    ready = std::move(next);
  }
  if (auto e = state.take_error()) return std::unexpected(std::move(*e));
  return {};
}

// What the walk over the pages learns of each.
struct PageSummary {
  std::optional<PageKind> kind;
  bool bad = false;      // its records fail Page::check_records
  uint32_t live = 0;     // slots not deleted (record pages)
  uint64_t decoded = 0;  // the most their records decode to
};

// Looks at every page in parallel, polling the memory every 16 pages, and
// checks the records of the node and relationship pages (Page::check_records):
// the error of the first page that fails is returned.
StorageResult<std::vector<PageSummary>> walk_pages(const PageManager& pm) {
  std::vector<PageSummary> summaries(pm.page_total());
  PassState state;
  std::atomic<bool> any_bad{false};
  parallel::parallel_for(0, pm.page_total(), kPagesPerPoll, [&](size_t lo, size_t hi) {
    std::vector<std::pair<uint16_t, uint16_t>> scratch;
    for (size_t i = lo; i < hi; ++i) {
      if ((i - lo) % kPagesPerPoll == 0 && !state.poll()) return;
      // Below page_total, so present.
      const ConstPageBytes page = *pm.page(i);
      PageSummary& summary = summaries[i];
      summary.kind = Page::kind(page);
      if (summary.kind != PageKind::Node && summary.kind != PageKind::Edge) continue;
      if (!Page::check_records(page, scratch)) {
        summary.bad = true;
        any_bad.store(true, std::memory_order_relaxed);
        continue;
      }
      for (uint16_t s = 0; s < Page::slot_count(page); ++s) {
        const auto record = Page::slot(page, s);
        if (!record) continue;  // deleted: the check let nothing else through
        ++summary.live;
        summary.decoded += decoded_size_bound(*record);
      }
    }
  });
  if (auto e = state.take_error()) return std::unexpected(std::move(*e));
  if (any_bad.load(std::memory_order_relaxed)) {
    std::vector<std::pair<uint16_t, uint16_t>> scratch;
    for (uint64_t i = 0; i < summaries.size(); ++i)
      if (summaries[i].bad) TRY(Page::check_records(*pm.page(i), scratch));
  }
  return summaries;
}

// Catalog slots 1 to 4. Node index definitions that do not read fail the
// load; statistics, constraints and relationship indexes that do not are
// left out. A failure to fetch or decode any slot fails it. Any kind text
// but "unique" makes an existence constraint; an empty key a type-only
// relationship index.
StorageResult<graph::StoredSchema> read_schema(CatalogReader& catalog) {
  graph::StoredSchema schema;
  if (auto defs = TRY(catalog.payload(kNodeIndexSlot)); defs && !defs->empty()) {
    for (IndexDef& def : TRY(IndexDefs::read(*defs)))
      schema.node_indexes.push_back({std::move(def.name), std::move(def.target), std::move(def.key)});
  }
  if (auto record = TRY(catalog.payload(kStatsSlot)); record && !record->empty()) {
    if (auto stats = StatsRecord::read_archived(*record)) schema.stats = from_stats_record(*stats);
  }
  if (auto defs = TRY(catalog.payload(kConstraintSlot)); defs && !defs->empty()) {
    if (auto read = ConstraintDefs::read(*defs)) {
      for (ConstraintDef& def : *read) {
        const auto kind =
            def.kind == "unique" ? graph::ConstraintKind::Unique : graph::ConstraintKind::Exists;
        schema.constraints.push_back({std::move(def.name), std::move(def.label), std::move(def.key), kind});
      }
    }
  }
  if (auto defs = TRY(catalog.payload(kEdgeIndexSlot)); defs && !defs->empty()) {
    if (auto read = IndexDefs::read(*defs)) {
      for (IndexDef& def : *read) {
        std::optional<std::string> key;
        if (!def.key.empty()) key = std::move(def.key);
        schema.edge_indexes.push_back({std::move(def.name), std::move(def.target), std::move(key)});
      }
    }
  }
  return schema;
}

// The auxiliary blob, when the header names a page of the blob's kind.
StorageResult<std::vector<uint8_t>> read_aux_blob(const PageManager& pm) {
  const uint64_t a = pm.header().aux_page_id;
  if (a == 0 || a >= pm.page_total()) return std::vector<uint8_t>();
  const ConstPageBytes page = TRY(pm.page(a));
  if (Page::kind(page) != PageKind::Aux) return std::vector<uint8_t>();
  std::vector<std::pair<uint16_t, uint16_t>> scratch;
  TRY(Page::check_records(page, scratch));
  if (Page::slot_count(page) == 0) return std::vector<uint8_t>();
  auto bytes = Page::slot(page, 0);
  if (!bytes && bytes.error().is<StorageError::SlotTombstoned>()) return std::vector<uint8_t>();
  return decode_record(TRY(std::move(bytes)));
}

}  // namespace

StorageResult<Database> Database::load(FileSystem& fs, std::string path, std::vector<uint8_t> data,
                                       Files files) {
  // Nothing is sized past what the file can hold, yet even that memory may
  // be missing. What the load built is released before the error returns.
  try {
    return load_file(fs, std::move(path), std::move(data), std::move(files));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StorageError::io(-ENOMEM));
  }
}

StorageResult<Database> Database::load_file(FileSystem& fs, std::string path, std::vector<uint8_t> data,
                                            Files files) {
  if (data.empty()) {
    files.data_file.reset();
    GraphStore store;
    hold_to_file_limits(store);
    return Database(fs, std::move(path), std::move(store));
  }
  // A caller error, not a file's: every caller opens the file it read.
  if (!files.data_file)
    util::verify_failed("data_file required when data is non-empty", __FILE__, __LINE__, __func__);

  PageManager pm = TRY(PageManager::map_file(fs, path, std::move(data), std::move(files.data_file)));

  CatalogReader catalog = TRY(CatalogReader::open(pm));
  auto root_record = TRY(catalog.payload(kCatalogRootSlot));
  if (!root_record)
    return std::unexpected(StorageError::SlotTombstoned{catalog.page_index(), kCatalogRootSlot});
  CatalogRoot root = TRY(CatalogRoot::read(*root_record));
  root_record.reset();
  if (root.next_node_id > GraphStore::kIdLimit || root.next_edge_id > GraphStore::kIdLimit)
    return std::unexpected(invalid_file(
        fmt::format("id counters {} and {} are past the id limit", root.next_node_id, root.next_edge_id)));
  if (root.names.size() >= std::numeric_limits<uint32_t>::max())
    return std::unexpected(invalid_file("the catalog holds too many names"));
  const Limits limits{root.names.size()};

  // Only a live slot yields a record, and a page has entries for no more
  // than kMaxSlots, so the live slots bound the records. The tables are
  // sized for at most as many records as the pages have room for. Record
  // pages whose records leave their area or overlap fail the load: else
  // every slot of a page could name one record that decodes to megabytes.
  // What the records can decode to must fit under the memory limit before
  // any is decoded.
  std::vector<PageSummary> summaries = TRY(walk_pages(pm));
  std::vector<uint64_t> node_pages;
  std::vector<uint64_t> edge_pages;
  uint64_t node_hint = 0;
  uint64_t edge_hint = 0;
  uint64_t edge_slots = 0;
  uint64_t decoded = 0;
  for (uint64_t i = 0; i < summaries.size(); ++i) {
    const PageSummary& page = summaries[i];
    decoded += page.decoded;
    if (page.kind == PageKind::Node) {
      node_pages.push_back(i);
      node_hint += std::min<uint64_t>(page.live, kPageRoom);
    }
    if (page.kind == PageKind::Edge) {
      edge_pages.push_back(i);
      edge_slots += page.live;
      edge_hint += std::min<uint64_t>(page.live, kPageRoom);
    }
  }
  summaries = {};
  TRY(check_memory_for(decoded));
  // Adjacency ranges start at 32-bit positions.
  if (edge_slots >= std::numeric_limits<uint32_t>::max())
    return std::unexpected(
        invalid_file(fmt::format("the file holds {} relationship slots, more than a store can", edge_slots)));

  // The catalog's other slots are read before the records so that the node
  // indexes can be built while the relationships still load; an error of
  // theirs still comes after the records' own.
  StorageResult<graph::StoredSchema> schema = read_schema(catalog);
  const graph::StoredSchema no_schema;
  const graph::StoredSchema& defs = schema ? *schema : no_schema;

  // The records go to the builder while their locations are taken beside
  // it; an id stored again moves to its later location.
  std::optional<graph::StoreBuilder> builder;
  NodeLocations node_locations;
  EdgeLocations edge_locations;
  graph::IdMap<EdgeId, bool> repeated_edges;
  parallel::join(
      [&] {
        builder.emplace(std::move(root.names), root.next_node_id, root.next_edge_id, node_hint, edge_hint);
      },
      [&] {
        node_locations.reserve(node_hint);
        edge_locations.reserve(edge_hint);
      });
  // Nodes and relationships go to structures of their own: they load side by
  // side, and the node indexes and constraints are built while the
  // relationships still come in.
  StorageResult<void> nodes;
  StorageResult<void> edges;
  parallel::join(
      [&] {
        nodes = decode_into<NodePiece>(
            pm, node_pages, [&](auto bytes, auto& scratch) { return decode_node(bytes, limits, scratch); },
            [&](NodePiece piece) {
              parallel::join([&] { builder->add_nodes(std::move(piece.records)); },
                             [&] {
                               for (const auto& p : piece.places) node_locations.insert_or_assign(p.id, p.at);
                             });
            });
        if (nodes) builder->finish_nodes(defs.node_indexes, defs.constraints);
      },
      [&] {
        edges = decode_into<EdgePiece>(
            pm, edge_pages, [&](auto bytes, auto& scratch) { return decode_edge(bytes, limits, scratch); },
            [&](EdgePiece piece) {
              parallel::join([&] { builder->add_edges(std::move(piece.records)); },
                             [&] {
                               for (const auto& p : piece.places) {
                                 // A second record with this id: the builder
                                 // keeps the later one, whichever table it
                                 // goes to.
                                 if (!edge_locations.insert_or_assign(p.id, p.at).second)
                                   repeated_edges.insert_or_assign(p.id, p.bare);
                               }
                             });
            });
      });
  TRY(std::move(nodes));
  TRY(std::move(edges));
  TRY(check_memory_limit());
  if (!schema) return std::unexpected(std::move(schema.error()));
  std::vector<uint8_t> aux = TRY(read_aux_blob(pm));
  GraphStore store = builder->finish(defs.edge_indexes, defs.stats, repeated_edges);
  hold_to_file_limits(store);

  Database db(fs, std::move(path), std::move(store));
  db.node_locations_ = std::move(node_locations);
  db.edge_locations_ = std::move(edge_locations);
  db.pages_ = std::move(pm);
  db.aux_blob_ = std::move(aux);
  return db;
}

}  // namespace core::storage
