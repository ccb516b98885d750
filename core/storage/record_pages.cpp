/*
 * Encodes a store's tables into pages in two phases. First, workers fill private pages chunk by
 * chunk, with page numbers local to the chunk. Then a single sequential pass appends those pages
 * table by table and turns local numbers into file positions. Errors wait inside their chunk until
 * that pass, so the one reported depends on chunk order and not on which worker failed first.
 * Iterators into the store's maps are held across both phases.
 */
#include "core/storage/record_pages.h"

#include <memory>
#include <vector>

#include "core/parallel/parallel.h"
#include "core/storage/page.h"
#include "core/storage/persist_snapshot.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

// What one chunk of records became.
struct EncodedChunk {
  std::vector<std::unique_ptr<PageBuffer>> pages;  // numbered from 0 in the chunk
  std::vector<RecordLocation> at;                  // per record, when kept; page within the chunk
  // When set, encoding stopped early and pages and at cover only the records before the failing
  // one.
  std::optional<StorageError> error;
};

// The first record of each chunk of a table, in iteration order.
template <typename Map>
std::vector<typename Map::const_iterator> chunk_starts(const Map& map) {
  // Walks the map once, so that workers can start in the middle without stepping there themselves.
  // With 20000 records the starts are records 0, 8192 and 16384, and the last chunk is short.
  std::vector<typename Map::const_iterator> starts;
  starts.reserve(map.size() / kRecordsPerChunk + 1);
  size_t n = 0;
  for (auto it = map.begin(); it != map.end(); ++it, ++n)
    if (n % kRecordsPerChunk == 0) starts.push_back(it);
  return starts;
}

// Encodes the chunk of `map` that starts at `start` with `encode`
// (RecordEncoder&, const value_type&) -> StorageResult<span>.
template <typename Map, typename Encode>
void encode_chunk(const Map& map, typename Map::const_iterator start, PageKind kind, KeepLocations keep,
                  Encode&& encode, EncodedChunk& out) {
  RecordEncoder encoder;
  // Points at the page being filled. It stays valid while out.pages grows, because the vector
  // moves the unique_ptrs and not the buffers.
  PageBuffer* page = nullptr;
  size_t n = 0;
  for (auto it = start; it != map.end() && n < kRecordsPerChunk; ++it, ++n) {
    auto bytes = encode(encoder, *it);
    if (!bytes) {
      // Kept in the chunk rather than returned, since this runs inside a parallel task; append
      // reports it.
      out.error = bytes.error();
      return;
    }
    // A record needs its own bytes plus a slot entry. Once a page is too full for the next record
    // it is not revisited, even if a later, smaller one would fit.
    if (page == nullptr || Page::free_space(*page) < bytes->size() + kSlotSize) {
      out.pages.push_back(std::make_unique_for_overwrite<PageBuffer>());
      page = out.pages.back().get();
      Page::init(*page, 0, kind);
    }
    // On a page just started, a failure here means that the record does not fit an empty page
    // either.
    auto slot = Page::insert(*page, *bytes);
    if (!slot) {
      out.error = slot.error();
      return;
    }
    // The page number counts from 0 within this chunk; append adds the position of the chunk's
    // first page.
    if (keep == KeepLocations::Yes) out.at.push_back(RecordLocation{out.pages.size() - 1, *slot});
  }
}

// One table of the store with its chunks.
template <typename Map, typename Encode>
struct Table {
  // A reference, and starts holds iterators into it, so the map must stay alive and unchanged
  // until append is done.
  const Map& map;
  PageKind kind;
  Encode encode;
  std::vector<typename Map::const_iterator> starts;
  std::vector<EncodedChunk> chunks;

  Table(const Map& m, PageKind k, Encode e) : map(m), kind(k), encode(e), starts(chunk_starts(m)) {
    // Sized before any task runs: each task then writes only its own element, and the vector does
    // not reallocate under the others.
    chunks.resize(starts.size());
  }
  void encode_chunk_at(size_t i, KeepLocations keep) {
    encode_chunk(map, starts[i], kind, keep, encode, chunks[i]);
  }
  // Appends the chunks' pages in order and records where each record went.
  template <typename Locations>
  StorageResult<void> append(PageManager& pages, Locations& locations, std::optional<uint64_t>& hint) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      EncodedChunk& chunk = chunks[i];
      // Pages of earlier chunks and tables are already in the page manager when this returns.
      if (chunk.error) return std::unexpected(std::move(*chunk.error));
      // Read before the vector is moved away below.
      const size_t count = chunk.pages.size();
      if (count == 0) continue;
      const uint64_t first = pages.append_pages(std::move(chunk.pages));
      // With 3 pages appended from page 10 the hint is 12. A later chunk overwrites it, so the
      // last non-empty chunk decides.
      hint = first + count - 1;
      // Locations were recorded in iteration order, so stepping the map from the chunk's start
      // pairs each with its id. Without kept locations the loop body does not run.
      auto it = starts[i];
      for (const RecordLocation at : chunk.at) {
        locations.emplace(it->first, RecordLocation{first + at.page, at.slot});
        ++it;
      }
      // Frees the chunk's location list now instead of holding all of them until the end.
      chunk = EncodedChunk();
    }
    return {};
  }
};

}  // namespace

StorageResult<WrittenRecords> append_record_pages(PageManager& pages, const graph::GraphStore& store,
                                                  KeepLocations keep) {
  Table nodes(store.nodes(), PageKind::Node,
              [](RecordEncoder& e, const auto& entry) { return e.node(entry.second); });
  Table edges(store.edges(), PageKind::Edge,
              [](RecordEncoder& e, const auto& entry) { return e.edge(entry.first, entry.second); });
  Table bare_edges(store.bare_edges(), PageKind::Edge, [](RecordEncoder& e, const auto& entry) {
    return e.bare_edge(entry.first, entry.second);
  });
  const size_t node_chunks = nodes.chunks.size();
  const size_t edge_chunks = edges.chunks.size();
  // One index range covers the three tables. With 3 node chunks, 2 edge chunks and 1 bare chunk,
  // index 4 is edge chunk 1 and index 5 is bare chunk 0.
  parallel::parallel_for(0, node_chunks + edge_chunks + bare_edges.chunks.size(), 1,
                         [&](size_t lo, size_t hi) {
                           for (size_t i = lo; i < hi; ++i) {
                             if (i < node_chunks) {
                               nodes.encode_chunk_at(i, keep);
                             } else if (i < node_chunks + edge_chunks) {
                               edges.encode_chunk_at(i - node_chunks, keep);
                             } else {
                               bare_edges.encode_chunk_at(i - node_chunks - edge_chunks, keep);
                             }
                           }
                         });

  WrittenRecords out;
  if (keep == KeepLocations::Yes) {
    out.node_locations.reserve(store.nodes().size());
    out.edge_locations.reserve(store.edge_count());
  }
  TRY(nodes.append(pages, out.node_locations, out.node_hint));
  TRY(edges.append(pages, out.edge_locations, out.edge_hint));
  // Shares the map and the hint with the edges above. If there are no bare edges, the hint from
  // the previous call stands.
  TRY(bare_edges.append(pages, out.edge_locations, out.edge_hint));
  return out;
}

}  // namespace core::storage
