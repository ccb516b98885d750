#pragma once

// The records of a whole store written into new pages for a full write of
// a database file, encoded in parallel.
//
// Each node and relationship table is cut into chunks of kRecordsPerChunk
// records in the table's iteration order; each chunk is encoded into pages
// of its own on the calling thread's pool (core/parallel), filled strictly
// one after another, and the chunks' pages are appended in order: nodes,
// relationships with properties, relationships without. The file is the
// same whatever the number of threads.
//
// The store must not change meanwhile (a full write runs on a private copy
// or under the store's exclusive access).

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/graph/id_hash.h"
#include "core/graph/store.h"
#include "core/storage/page_manager.h"
#include "core/storage/record_location.h"
#include "core/storage_error.h"

namespace core::storage {

// Where the record of each stored id lies.
using NodeLocations = graph::IdMap<NodeId, RecordLocation>;
using EdgeLocations = graph::IdMap<EdgeId, RecordLocation>;

// Records one task encodes.
inline constexpr size_t kRecordsPerChunk = 8192;

struct WrittenRecords {
  // Filled only when asked for (a checkpoint's full rewrite keeps them; a
  // save that only writes the file does not).
  NodeLocations node_locations;
  EdgeLocations edge_locations;
  // The last page of each kind, where the next record of that kind may go.
  std::optional<uint64_t> node_hint;
  std::optional<uint64_t> edge_hint;
};

enum class KeepLocations : uint8_t { No, Yes };

// Appends every node and relationship record of `store` to `pages`.
// RecordTooLarge (of the first such record in the order above) for a record
// no page can hold; `pages` may then hold some of the pages.
[[nodiscard]] StorageResult<WrittenRecords> append_record_pages(PageManager& pages,
                                                                const graph::GraphStore& store,
                                                                KeepLocations keep);

}  // namespace core::storage
