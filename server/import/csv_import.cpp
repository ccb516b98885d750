#include "server/import/csv_import.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/unicode/properties.h"
#include "core/util/try.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "server/import/csv_columns.h"

namespace server::import {

namespace json = boost::json;
using cypher::operators::load_csv::CsvReader;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The member's text trimmed of Unicode white space, or none when it is not
// a string or nothing is left.
std::optional<std::string_view> trimmed_text(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = core::unicode::trim_white_space(v->get_string());
  if (t.empty()) return std::nullopt;
  return t;
}

Refusal bad_request(std::string message) { return Refusal{400, std::move(message)}; }

struct CsvSource {
  CsvReader reader;
  HeaderIndex headers;
};

// The reader over the request's CSV text, past its header row when there
// is one.
std::expected<CsvSource, Refusal> open_csv(const json::value& body, std::string_view csv) {
  cypher::operators::load_csv::ReaderSettings settings;
  settings.delimiter = resolve_delimiter(member(body, "delimiter"));
  settings.headers = resolve_skip_header(member(body, "skip_header"));
  CsvSource source{CsvReader::over_view(csv, settings), {}};
  if (settings.headers) {
    auto headers = cypher::operators::load_csv::read_headers(source.reader);
    if (!headers)
      return std::unexpected(bad_request(fmt::format("CSV header error: {}", headers.error().text)));
    source.headers = header_index(*headers);
  }
  return source;
}

// What a row action did with its record.
enum class RowOutcome {
  Skipped,    // refused before writing (its error set): not part of a batch
  Attempted,  // called the store's create, with or without success
};

// Reads every record and hands it to `action` inside the open write
// transaction, committing every kBatchRows attempts and at the end.
// `action(tx, fields, error) -> RowOutcome` sets `error` for a failed row.
template <typename Action>
std::vector<RowError> run_rows(CsvReader& reader, registry::DatabaseEntry& entry, Action&& action) {
  std::vector<RowError> errors;
  std::optional<core::tx::WriteTx> tx(entry.tx_manager->begin_write());
  uint64_t batch = 0;
  std::vector<std::string> fields;
  for (uint64_t row = 1;; ++row) {
    auto more = reader.read_record(fields);
    if (more && !*more) break;
    bool failed = false;
    if (!more) {
      errors.push_back({row, std::move(more.error().text)});
      failed = true;
    } else {
      std::optional<std::string> error;
      const RowOutcome outcome = action(*tx, fields, error);
      if (error) {
        errors.push_back({row, std::move(*error)});
        failed = true;
      }
      const bool stopping = failed && errors.size() >= kMaxRowErrors;
      if (outcome == RowOutcome::Attempted && !stopping && ++batch >= kBatchRows) {
        tx->commit();
        tx.reset();
        tx.emplace(entry.tx_manager->begin_write());
        batch = 0;
      }
    }
    if (failed && errors.size() >= kMaxRowErrors) break;
  }
  // A transaction with no attempt holds nothing: ending it rolls back.
  if (batch > 0) tx->commit();
  return errors;
}

// Counts a create of the row action: the object and its `set` properties
// when it succeeded, else the store's error for the row.
template <typename Created>
RowOutcome count_create(const Created& created, size_t set, uint64_t& objects, uint64_t& properties_set,
                        std::optional<std::string>& error) {
  if (created) {
    ++objects;
    properties_set += set;
  } else {
    error = created.error().message();
  }
  return RowOutcome::Attempted;
}

}  // namespace

std::expected<CsvNodeResult, Refusal> import_csv_nodes(const registry::DatabaseRegistry& registry,
                                                       const json::value& body) {
  const json::value* csv = member(body, "csv");
  if (!csv || !csv->is_string()) return std::unexpected(bad_request("missing 'csv' field"));
  const std::optional<std::string_view> label = trimmed_text(member(body, "label"));
  if (!label) return std::unexpected(bad_request("missing or empty 'label' field"));
  const json::value* columns = member(body, "columns");
  if (!columns || !columns->is_array() || columns->get_array().empty())
    return std::unexpected(bad_request("missing or empty 'columns' array"));

  CsvSource source = TRY(open_csv(body, csv->get_string()));
  const std::vector<CsvColumnMapping> mappings = build_column_mappings(columns, source.headers);
  if (mappings.empty()) return std::unexpected(bad_request("no valid column mappings"));
  const std::shared_ptr<registry::DatabaseEntry> entry = TRY(resolve_database(registry, body));

  const Clock::time_point start = Clock::now();
  CsvNodeResult result;
  const std::string_view labels[] = {*label};
  result.errors = run_rows(
      source.reader, *entry,
      [&](core::tx::WriteTx& tx, const std::vector<std::string>& fields, std::optional<std::string>& error) {
        core::PropertyMap properties;
        const size_t set = map_fields(fields, mappings, properties);
        return count_create(tx.create_node(labels, std::move(properties)), set, result.nodes_created,
                            result.properties_set, error);
      });
  if (result.nodes_created > 0) entry->dirty = true;
  result.time_ms = ms_since(start);
  return result;
}

namespace {

struct Endpoint {
  std::string_view label;
  std::string_view column;
  std::string_view property;
};

std::expected<Endpoint, Refusal> read_endpoint(const json::value& body, std::string_view name) {
  const json::value* v = member(body, name);
  if (!v) return std::unexpected(bad_request(fmt::format("missing '{}' field", name)));
  Endpoint e;
  const struct {
    std::string_view key;
    std::string_view* out;
  } parts[] = {{"label", &e.label}, {"column", &e.column}, {"property", &e.property}};
  for (const auto& part : parts) {
    const std::optional<std::string_view> text = trimmed_text(member(*v, part.key));
    if (!text) return std::unexpected(bad_request(fmt::format("{}.{} is required", name, part.key)));
    *part.out = *text;
  }
  return e;
}

std::expected<EndpointIndex, Refusal> endpoint_index(const core::tx::ReadTx& tx, const Endpoint& endpoint) {
  const std::optional<uint32_t> key = tx.interner().lookup(endpoint.property);
  if (!key)
    return std::unexpected(
        bad_request(fmt::format("property '{}' not found in database", endpoint.property)));
  auto index = build_endpoint_index(tx, endpoint.label, *key);
  if (!index) return std::unexpected(bad_request(std::move(index.error())));
  return std::move(*index);
}

}  // namespace

std::expected<CsvEdgeResult, Refusal> import_csv_edges(const registry::DatabaseRegistry& registry,
                                                       const json::value& body) {
  const json::value* csv = member(body, "csv");
  if (!csv || !csv->is_string()) return std::unexpected(bad_request("missing 'csv' field"));
  const std::optional<std::string_view> edge_type = trimmed_text(member(body, "edge_type"));
  if (!edge_type) return std::unexpected(bad_request("missing or empty 'edge_type' field"));
  const Endpoint source = TRY(read_endpoint(body, "source"));
  const Endpoint target = TRY(read_endpoint(body, "target"));

  CsvSource csv_source = TRY(open_csv(body, csv->get_string()));
  const std::optional<uint64_t> source_column = resolve_column(source.column, csv_source.headers);
  if (!source_column)
    return std::unexpected(
        bad_request(fmt::format("source column '{}' not found in CSV headers", source.column)));
  const std::optional<uint64_t> target_column = resolve_column(target.column, csv_source.headers);
  if (!target_column)
    return std::unexpected(
        bad_request(fmt::format("target column '{}' not found in CSV headers", target.column)));
  // Key columns name the endpoints; they never become properties.
  const uint64_t key_columns[] = {*source_column, *target_column};
  const std::vector<CsvColumnMapping> mappings =
      build_column_mappings(member(body, "columns"), csv_source.headers, key_columns);
  const std::shared_ptr<registry::DatabaseEntry> entry = TRY(resolve_database(registry, body));

  EndpointIndex source_index;
  std::optional<EndpointIndex> target_index;  // none: the source's serves both
  {
    auto tx = entry->tx_manager->begin_read();
    if (!tx)
      return std::unexpected(Refusal{500, fmt::format("failed to read database: {}", tx.error().message())});
    source_index = TRY(endpoint_index(*tx, source));
    if (target.label != source.label || target.property != source.property)
      target_index = TRY(endpoint_index(*tx, target));
  }
  const EndpointIndex& targets = target_index ? *target_index : source_index;

  const Clock::time_point start = Clock::now();
  CsvEdgeResult result;
  result.errors = run_rows(
      csv_source.reader, *entry,
      [&](core::tx::WriteTx& tx, const std::vector<std::string>& fields, std::optional<std::string>& error) {
        const auto find = [&](uint64_t column, const EndpointIndex& index,
                              std::string_view side) -> std::optional<core::NodeId> {
          if (column >= fields.size() || fields[column].empty()) {
            error = fmt::format("empty {} key", side);
            return std::nullopt;
          }
          const std::optional<core::NodeId> found = index.find(fields[column]);
          if (!found) error = fmt::format("{} node not found: '{}'", side, fields[column]);
          return found;
        };
        const std::optional<core::NodeId> from = find(*source_column, source_index, "source");
        if (!from) return RowOutcome::Skipped;
        const std::optional<core::NodeId> to = find(*target_column, targets, "target");
        if (!to) return RowOutcome::Skipped;
        core::PropertyMap properties;
        const size_t set = map_fields(fields, mappings, properties);
        return count_create(tx.create_edge(*from, *to, *edge_type, std::move(properties)), set,
                            result.edges_created, result.properties_set, error);
      });
  if (result.edges_created > 0) entry->dirty = true;
  result.time_ms = ms_since(start);
  return result;
}

}  // namespace server::import
