#include "server/import/csv_import.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "core/parallel/parallel.h"
#include "core/platform/memory.h"
#include "core/platform/thread.h"
#include "core/unicode/properties.h"
#include "core/util/try.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/query_stack.h"
#include "server/import/csv_columns.h"
#include "server/registry/db_load_pool.h"

namespace server::import {

namespace json = boost::json;
using cypher::operators::load_csv::CsvReader;
using cypher::operators::load_csv::ReaderSettings;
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

// The CSV text: the body's "csv" string, or the text kept apart for it.
std::expected<std::string_view, Refusal> csv_text(const json::value& body,
                                                  std::optional<std::string_view> apart) {
  const json::value* csv = member(body, "csv");
  if (!csv || !csv->is_string()) return std::unexpected(bad_request("missing 'csv' field"));
  return apart ? *apart : std::string_view(csv->get_string());
}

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

using Position = CsvReader::Position;

// Some rows of the text, read, converted and with their ends found: what
// the writer needs of them.
template <typename Item>
struct Piece {
  Position from;               // where its reader started
  Position to;                 // where it stopped: the start of the next record
  uint64_t stop = 0;           // it took every record that starts before this byte
  bool ended = false;          // the text ends in it
  bool reader_failed = false;  // the reader refused a record (its text tells where)
  uint64_t rows = 0;
  std::vector<RowError> refused;  // rows counted from 0 in the piece, in order
  std::vector<Item> items;        // the other rows, in order
  std::vector<uint32_t> sets;     // the properties each item sets
};

// Reads the records that start in [from.byte, stop). `map(fields, item,
// set)` answers a row's error or fills its item.
template <typename Item, typename Map>
Piece<Item> read_piece(std::string_view text, const ReaderSettings& settings, const Position& from,
                       uint64_t stop, const Map& map) {
  Piece<Item> piece;
  piece.from = from;
  piece.stop = stop;
  CsvReader reader = CsvReader::over_view(text, settings, from);
  std::vector<std::string> fields;
  while (reader.position().byte < stop) {
    auto more = reader.read_record(fields);
    if (more && !*more) {
      piece.ended = true;
      break;
    }
    const uint64_t row = piece.rows++;
    if (!more) {
      piece.reader_failed = true;
      piece.refused.push_back({row, std::move(more.error().text)});
    } else {
      Item item;
      uint32_t set = 0;
      if (std::optional<std::string> error = map(fields, item, set)) {
        piece.refused.push_back({row, std::move(*error)});
      } else {
        piece.items.push_back(std::move(item));
        piece.sets.push_back(set);
      }
    }
    // The import stops inside this piece whatever came before it.
    if (piece.refused.size() >= kMaxRowErrors) break;
  }
  piece.to = reader.position();
  return piece;
}

// Where the piece that starts at `from` ends: just past the first line end
// `piece_bytes` on, or at the end of the text. A line end inside quotes is
// a wrong guess that the reader corrects (see write_pieces).
uint64_t piece_end(std::string_view text, uint64_t from, size_t piece_bytes) {
  const uint64_t at = from + std::max<size_t>(piece_bytes, 1);
  if (at >= text.size()) return text.size();
  const void* line_end = std::memchr(text.data() + at, '\n', text.size() - at);
  if (line_end == nullptr) return text.size();
  return static_cast<uint64_t>(static_cast<const char*>(line_end) - text.data()) + 1;
}

// The pieces between the readers and the writer, in text order, at most
// `capacity` waiting.
template <typename Item>
class PieceQueue {
 public:
  explicit PieceQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the writer has gone.
  bool push(Piece<Item> piece) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return pieces_.size() < capacity_ || abandoned_; });
    if (abandoned_) return false;
    pieces_.push_back(std::move(piece));
    filled_.notify_one();
    return true;
  }
  void finish(bool out_of_memory) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    out_of_memory_ = out_of_memory;
    filled_.notify_one();
  }
  // The next piece; none once the readers have ended.
  std::optional<Piece<Item>> pop() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return !pieces_.empty() || ended_; });
    if (pieces_.empty()) return std::nullopt;
    Piece<Item> piece = std::move(pieces_.front());
    pieces_.pop_front();
    room_.notify_one();
    return piece;
  }
  [[nodiscard]] bool out_of_memory() {
    const std::lock_guard lock(mutex_);
    return out_of_memory_;
  }
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable room_;
  std::deque<Piece<Item>> pieces_;
  bool ended_ = false;
  bool abandoned_ = false;
  bool out_of_memory_ = false;
};

// The writing side: rows created a batch at a time in write transactions of
// kBatchRows create attempts, errors in row order, the stop at the
// kMaxRowErrors-th error; as creating row by row would.
template <typename Item, typename Create>
class PieceWriter {
 public:
  PieceWriter(registry::DatabaseEntry& entry, const Create& create)
      : entry_(entry), create_(create), tx_(std::in_place, entry.tx_manager->begin_write()) {}

  // Writes the piece's rows; false once the import stops.
  bool write(Piece<Item>& piece) {
    uint64_t next = 0;  // the piece's next row
    size_t item = 0;
    for (RowError& refused : piece.refused) {
      const auto before = static_cast<size_t>(refused.row - next);
      if (!write_items(piece, item, before, next)) return false;
      item += before;
      errors.push_back({rows_ + refused.row + 1, std::move(refused.error)});
      if (errors.size() >= kMaxRowErrors) return false;
      next = refused.row + 1;
    }
    if (!write_items(piece, item, piece.items.size() - item, next)) return false;
    rows_ += piece.rows;
    return true;
  }

  // Commits what is left, as the load's last transaction (its commit may
  // tidy what the load built). A full batch is committed only once a row
  // follows it, so the last batch is this one, never an empty transaction;
  // one with no attempt at all holds nothing and is rolled back.
  void finish() {
    if (batch_ > 0) {
      tx_->ends_load();
      tx_->commit();
      ++transactions;
    }
    tx_.reset();
  }

  std::vector<RowError> errors;
  uint64_t created = 0;
  uint64_t properties_set = 0;
  uint64_t transactions = 0;

 private:
  // Creates piece.items[first, first + count), the rows from `row` on.
  bool write_items(Piece<Item>& piece, size_t first, size_t count, uint64_t row) {
    while (count > 0) {
      if (batch_ >= kBatchRows) {
        tx_->commit();
        ++transactions;
        tx_.reset();
        tx_.emplace(entry_.tx_manager->begin_write());
        batch_ = 0;
      }
      const size_t n = std::min<size_t>(count, kBatchRows - batch_);
      made_.clear();
      const auto done = create_(*tx_, std::span<Item>(piece.items).subspan(first, n), made_);
      const size_t made = made_.size();
      created += made;
      for (size_t i = 0; i < made; ++i) properties_set += piece.sets[first + i];
      size_t attempted = made;
      if (!done) {
        errors.push_back({rows_ + row + made + 1, done.error().message()});
        if (errors.size() >= kMaxRowErrors) {
          batch_ += made;
          return false;
        }
        ++attempted;
      }
      batch_ += attempted;
      first += attempted;
      count -= attempted;
      row += attempted;
    }
    return true;
  }

  registry::DatabaseEntry& entry_;
  const Create& create_;
  std::optional<core::tx::WriteTx> tx_;
  uint64_t batch_ = 0;  // create attempts in tx_
  uint64_t rows_ = 0;   // rows of the pieces written before
  std::vector<std::conditional_t<std::is_same_v<Item, core::PropertyMap>, core::NodeId, core::EdgeId>> made_;
};

// How many fields the records after `start` must have: the header's count,
// or without a header the first record's (none when it is refused; the
// pieces are then read again once it is known).
std::optional<size_t> expected_width(std::string_view text, const ReaderSettings& settings,
                                     const Position& start) {
  if (start.width) return start.width;
  CsvReader reader = CsvReader::over_view(text, settings, start);
  std::vector<std::string> fields;
  auto more = reader.read_record(fields);
  if (!more || !*more) return std::nullopt;
  return fields.size();
}

// Reads the text from `start` in pieces and writes them in order. Pieces
// are read ahead on the load pool by readers that start at a line end (a
// guess) with the width the records should have; the writer takes a piece
// as read when it starts where the one before ended and its reader refused
// nothing (a refusal's text carries the record's number and line, known
// only now), and reads it again itself from where the one before ended
// otherwise. Either way each piece holds exactly the records one reader
// through the whole text would read there.
template <typename Item, typename Map, typename Create>
void write_pieces(std::string_view text, const ReaderSettings& settings, const Position& start,
                  const CsvReadOptions& options, const Map& map, PieceWriter<Item, Create>& writer) {
  Position at = start;
  // Takes the next piece as read ahead, or reads it again; false at the end.
  const auto take = [&](Piece<Item> piece) {
    if (!(piece.from == at)) {
      if (piece.from.byte == at.byte && piece.from.width == at.width && !piece.reader_failed) {
        piece.to.line = at.line + (piece.to.line - piece.from.line);
        piece.to.records = at.records + (piece.to.records - piece.from.records);
      } else {
        piece = read_piece<Item>(text, settings, at, piece.stop, map);
      }
    }
    at = piece.to;
    return writer.write(piece) && !piece.ended;
  };

  const std::optional<size_t> width = expected_width(text, settings, start);
  const auto guess = [&](uint64_t from) { return Position{from, 1, 0, width}; };
  const size_t workers = options.parallel ? registry::DbLoadPool::get().workers() : 1;
  if (workers <= 1) {
    for (uint64_t from = start.byte; from < text.size();) {
      const uint64_t stop = piece_end(text, from, options.piece_bytes);
      if (!take(read_piece<Item>(text, settings, from == start.byte ? start : guess(from), stop, map)))
        return;
      from = stop;
    }
    return;
  }

  PieceQueue<Item> queue(2 * workers);
  const bool db_heap = core::platform::mem::use_db_heap();
  auto readers = core::platform::Thread::start(cypher::kQueryStackSize, [&] {
    const core::platform::mem::DbHeapScope heap(db_heap);
    try {
      std::vector<std::pair<Position, uint64_t>> spans;
      std::vector<Piece<Item>> pieces;
      for (uint64_t from = start.byte; from < text.size();) {
        spans.clear();
        while (spans.size() < workers && from < text.size()) {
          const uint64_t stop = piece_end(text, from, options.piece_bytes);
          spans.emplace_back(from == start.byte ? start : guess(from), stop);
          from = stop;
        }
        pieces.assign(spans.size(), {});
        registry::DbLoadPool::get().run([&] {
          core::parallel::parallel_for(0, spans.size(), 1, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i)
              pieces[i] = read_piece<Item>(text, settings, spans[i].first, spans[i].second, map);
          });
        });
        for (Piece<Item>& piece : pieces)
          if (!queue.push(std::move(piece))) return;
      }
      queue.finish(false);
    } catch (const std::bad_alloc&) {
      queue.finish(true);
    }
  });
  if (!readers) {
    // No thread to read ahead: the pieces are read here.
    CsvReadOptions here = options;
    here.parallel = false;
    write_pieces(text, settings, start, here, map, writer);
    return;
  }
  // However this thread leaves, the readers stop and are joined first.
  struct Joined {
    PieceQueue<Item>& queue;
    core::platform::Thread& thread;
    ~Joined() {
      queue.abandon();
      thread.join();
    }
  } joined{queue, *readers};
  while (std::optional<Piece<Item>> piece = queue.pop())
    if (!take(std::move(*piece))) return;
  if (queue.out_of_memory()) throw std::bad_alloc();
}

// Reads and writes every row of `source`: the import's errors; the counts
// go to `created` and `properties_set`.
template <typename Item, typename Map, typename Create>
std::vector<RowError> import_rows(std::string_view text, const CsvReader& source,
                                  registry::DatabaseEntry& entry, const CsvReadOptions& options,
                                  const Map& map, const Create& create, uint64_t& created,
                                  uint64_t& properties_set, uint64_t& transactions) {
  PieceWriter<Item, Create> writer(entry, create);
  write_pieces<Item>(text, source.settings(), source.position(), options, map, writer);
  writer.finish();
  created = writer.created;
  properties_set = writer.properties_set;
  transactions = writer.transactions;
  return std::move(writer.errors);
}

}  // namespace

std::expected<CsvNodeResult, Refusal> import_csv_nodes(const registry::DatabaseRegistry& registry,
                                                       const json::value& body, const CsvReadOptions& options,
                                                       std::optional<std::string_view> csv_apart) {
  const std::string_view csv = TRY(csv_text(body, csv_apart));
  const std::optional<std::string_view> label = trimmed_text(member(body, "label"));
  if (!label) return std::unexpected(bad_request("missing or empty 'label' field"));
  const json::value* columns = member(body, "columns");
  if (!columns || !columns->is_array() || columns->get_array().empty())
    return std::unexpected(bad_request("missing or empty 'columns' array"));

  CsvSource source = TRY(open_csv(body, csv));
  const std::vector<CsvColumnMapping> mappings = build_column_mappings(columns, source.headers);
  if (mappings.empty()) return std::unexpected(bad_request("no valid column mappings"));
  const std::shared_ptr<registry::DatabaseEntry> entry = TRY(resolve_database(registry, body));

  const Clock::time_point start = Clock::now();
  CsvNodeResult result;
  const std::string_view labels[] = {*label};
  const auto map = [&](const std::vector<std::string>& fields, core::PropertyMap& properties,
                       uint32_t& set) -> std::optional<std::string> {
    set = static_cast<uint32_t>(map_fields(fields, mappings, properties));
    return std::nullopt;
  };
  const auto create = [&](core::tx::WriteTx& tx, std::span<core::PropertyMap> items,
                          std::vector<core::NodeId>& made) { return tx.create_nodes(labels, items, made); };
  result.errors =
      import_rows<core::PropertyMap>(csv, source.reader, *entry, options, map, create, result.nodes_created,
                                     result.properties_set, result.transactions);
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
                                                       const json::value& body, const CsvReadOptions& options,
                                                       std::optional<std::string_view> csv_apart) {
  const std::string_view csv = TRY(csv_text(body, csv_apart));
  const std::optional<std::string_view> edge_type = trimmed_text(member(body, "edge_type"));
  if (!edge_type) return std::unexpected(bad_request("missing or empty 'edge_type' field"));
  const Endpoint source = TRY(read_endpoint(body, "source"));
  const Endpoint target = TRY(read_endpoint(body, "target"));

  CsvSource csv_source = TRY(open_csv(body, csv));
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
  using NewEdge = core::graph::GraphAccess::NewEdge;
  const auto map = [&](const std::vector<std::string>& fields, NewEdge& edge,
                       uint32_t& set) -> std::optional<std::string> {
    std::optional<std::string> error;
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
    if (!from) return error;
    const std::optional<core::NodeId> to = find(*target_column, targets, "target");
    if (!to) return error;
    edge.source = *from;
    edge.target = *to;
    set = static_cast<uint32_t>(map_fields(fields, mappings, edge.properties));
    return std::nullopt;
  };
  const auto create = [&](core::tx::WriteTx& tx, std::span<NewEdge> items, std::vector<core::EdgeId>& made) {
    return tx.create_edges(*edge_type, items, made);
  };
  result.errors = import_rows<NewEdge>(csv, csv_source.reader, *entry, options, map, create,
                                       result.edges_created, result.properties_set, result.transactions);
  if (result.edges_created > 0) entry->dirty = true;
  result.time_ms = ms_since(start);
  return result;
}

}  // namespace server::import
