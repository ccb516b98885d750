#pragma once

// The CSV imports: one node per record (import_csv_nodes) or one
// relationship per record between two existing nodes found by key
// (import_csv_edges). The CSV text travels inside the JSON request and is
// read in place; rows are written in write transactions of 10,000 create
// attempts each, every committed batch staying committed whatever happens
// later. A record that fails (the reader refuses it, an endpoint is not
// found, the store refuses the create) is reported with its 1-based data
// row number and the import goes on, until the 101st error stops it.
//
// The text is cut into pieces at line ends; workers of the load pool read,
// convert and resolve the pieces a few ahead of the calling thread, which
// writes them in order a batch at a time. Rows, errors, ids and commits are
// those of reading and creating one record after another.
//
// Both block the calling thread for the whole import (waits for the
// database's writer included): call them from the worker pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.h"
#include "server/import/endpoint_index.h"
#include "server/import/import_request.h"
#include "server/registry/database_registry.h"

namespace server::import {

// The import stops once this many errors were reported.
inline constexpr size_t kMaxRowErrors = 101;
// Create attempts per write transaction.
inline constexpr uint64_t kBatchRows = 10'000;

// How the text is read: pieces of about `piece_bytes` (a piece ends at
// the first line end from there on), on the load pool unless `parallel` is
// off (then on the calling thread, one piece at a time).
struct CsvReadOptions {
  size_t piece_bytes = size_t{256} << 10;
  bool parallel = true;
};

struct RowError {
  uint64_t row = 0;
  std::string error;
};

struct CsvNodeResult {
  uint64_t nodes_created = 0;  // also the labels added: one per node
  uint64_t properties_set = 0;
  std::vector<RowError> errors;
  double time_ms = 0;
  uint64_t transactions = 0;  // write transactions committed; not in the answer
};

struct CsvEdgeResult {
  uint64_t edges_created = 0;
  uint64_t properties_set = 0;
  std::vector<RowError> errors;
  double time_ms = 0;
  uint64_t transactions = 0;  // write transactions committed; not in the answer
};

// `body`: {"csv", "label", "columns", "delimiter", "skip_header",
// "database"}. `csv`, when given, is the text of the body's "csv" string,
// which the caller kept apart from the value (the member then holds a
// stand-in): a text of hundreds of megabytes is not copied into it.
[[nodiscard]] std::expected<CsvNodeResult, Refusal> import_csv_nodes(
    const registry::DatabaseRegistry& registry, const boost::json::value& body,
    const CsvReadOptions& options = {}, std::optional<std::string_view> csv = std::nullopt);

// `body`: {"csv", "edge_type", "source": {"label", "column", "property"},
// "target": {...}, "columns", "delimiter", "skip_header", "database"};
// `csv` as for import_csv_nodes.
[[nodiscard]] std::expected<CsvEdgeResult, Refusal> import_csv_edges(
    const registry::DatabaseRegistry& registry, const boost::json::value& body,
    const CsvReadOptions& options = {}, std::optional<std::string_view> csv = std::nullopt);

}  // namespace server::import
