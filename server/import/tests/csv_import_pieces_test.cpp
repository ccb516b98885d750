// The CSV imports read in pieces (on the load pool or not, pieces of any
// size) against one reader through the whole text and one create per row:
// the same results, errors, ids, properties and commits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "core/format/escape.h"
#include "core/storage/memory_file_system.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "server/import/csv_columns.h"
#include "server/import/csv_import.h"

namespace server::import::tests::csv_import_pieces_test {
namespace {

namespace json = boost::json;
using cypher::operators::load_csv::CsvReader;
using cypher::operators::load_csv::ReaderSettings;

// What one road leaves behind, in a form that two databases can be compared by. `commits` is a
// difference of graph versions, so writes made before the import do not count; `graph` lists ids
// too, so the same rows created in another order show up.
struct Outcome {
  uint64_t created = 0;
  uint64_t properties_set = 0;
  std::vector<std::string> errors;  // "row: text"
  uint64_t commits = 0;
  std::vector<std::string> graph;
};

// A database of its own per road.
struct Side {
  // Declared ahead of `registry`, which is built over it: members are made in this order and
  // destroyed in reverse, so the file system is there for as long as the registry is.
  core::storage::MemoryFileSystem fs;
  std::unique_ptr<registry::DatabaseRegistry> registry = registry::DatabaseRegistry::register_database(
      fs, "db", core::graph::GraphStore(), std::nullopt, std::nullopt);
  std::shared_ptr<registry::DatabaseEntry> db = registry->default_database();

  void write(std::string_view query) {
    auto tx = db->tx_manager->begin_write();
    ASSERT_TRUE(cypher::executor::run_query(tx, query, {}));
    tx.commit();
  }
  // Both queries sort by id, so the lines do not depend on the order of a scan. EXPECT is used
  // because a fatal ASSERT cannot return from a function that has a value; a failing query adds no
  // lines.
  std::vector<std::string> graph() {
    std::vector<std::string> out;
    auto tx = db->tx_manager->begin_read();
    EXPECT_TRUE(tx);
    for (const std::string_view query :
         {"MATCH (n) RETURN id(n), labels(n), properties(n) ORDER BY id(n)",
          "MATCH (a)-[r]->(b) RETURN id(r), id(a), id(b), type(r), properties(r) ORDER BY id(r)"}) {
      auto result = cypher::executor::run_query(*tx, query, {});
      EXPECT_TRUE(result) << (result ? "" : result.error().message());
      if (!result) continue;
      for (const auto& record : result->rows) {
        std::string line;
        for (const auto& v : record) line += cypher::executor::value_text(v) + " | ";
        out.push_back(line);
      }
    }
    return out;
  }
};

// One reader, one create per row, committing every kBatchRows attempts and
// stopping at the kMaxRowErrors-th error.
template <typename Action>
std::vector<std::string> one_by_one(CsvReader& reader, registry::DatabaseEntry& entry, Action&& action) {
  // `action` answers whether it came as far as asking the store for a create. A refused create is
  // still an attempt and counts towards the batch; a row turned down before that, or one the
  // reader could not deliver, does not.
  std::vector<std::string> errors;
  // An optional, so that a fresh transaction can take the place of a committed one; emplace
  // destroys the old one, hence the commit before it.
  std::optional<core::tx::WriteTx> tx(entry.tx_manager->begin_write());
  uint64_t batch = 0;
  std::vector<std::string> fields;
  // Rows count from 1 and failed ones use up a number too; a header row is already read by `open`
  // and has none.
  for (uint64_t row = 1;; ++row) {
    auto more = reader.read_record(fields);
    // Three answers: an error for this record, true for a record, false for the end. An error
    // alone does not end the loop, since the records after it are still read.
    if (more && !*more) break;
    std::optional<std::string> error;
    bool attempted = false;
    if (!more)
      error = more.error().text;
    else
      attempted = action(*tx, fields, error);
    if (error) errors.push_back(fmt::format("{}: {}", row, *error));
    const bool stopping = errors.size() >= kMaxRowErrors;
    // The counter moves only when the first two tests hold. An attempt whose error is the 101st is
    // left out of the batch: if it is the first one after a commit, `batch` stays 0 and no empty
    // transaction is committed for it.
    if (attempted && !(error && stopping) && ++batch >= kBatchRows) {
      tx->commit();
      tx.emplace(entry.tx_manager->begin_write());
      batch = 0;
    }
    if (error && stopping) break;
  }
  // After exactly 10,000 attempts the loop has committed and `batch` is 0 again, so no second,
  // empty commit follows; the same holds when no row reached the store.
  if (batch > 0) tx->commit();
  return errors;
}

// `headers` is filled only when the settings ask for a header row, which is then used up, so
// `one_by_one` starts at data; otherwise it stays empty and columns go by position. The callers
// keep `body`, whose string is read, until the reading is done.
CsvReader open(const json::value& body, HeaderIndex& headers) {
  const ReaderSettings settings{resolve_delimiter(body.as_object().if_contains("delimiter")),
                                resolve_skip_header(body.as_object().if_contains("skip_header"))};
  CsvReader reader = CsvReader::over_view(body.at("csv").as_string(), settings);
  if (settings.headers) {
    auto read = cypher::operators::load_csv::read_headers(reader);
    EXPECT_TRUE(read);
    if (read) headers = header_index(*read);
  }
  return reader;
}

Outcome nodes_one_by_one(Side& side, const json::value& body) {
  HeaderIndex headers;
  CsvReader reader = open(body, headers);
  const auto mappings = build_column_mappings(body.as_object().if_contains("columns"), headers);
  const std::string label(body.at("label").as_string());
  const std::string_view labels[] = {label};
  Outcome out;
  const uint64_t version = side.db->tx_manager->graph_version();
  out.errors = one_by_one(
      reader, *side.db,
      [&](core::tx::WriteTx& tx, const std::vector<std::string>& fields, std::optional<std::string>& error) {
        core::PropertyMap properties;
        // Counts fields, not distinct properties, and is taken before `properties` is moved away.
        // It is added only once the create succeeded, so a refused row adds nothing.
        const size_t set = map_fields(fields, mappings, properties);
        auto made = tx.create_node(labels, std::move(properties));
        if (!made) {
          error = made.error().message();
        } else {
          ++out.created;
          out.properties_set += set;
        }
        return true;
      });
  out.commits = side.db->tx_manager->graph_version() - version;
  out.graph = side.graph();
  return out;
}

Outcome edges_one_by_one(Side& side, const json::value& body) {
  HeaderIndex headers;
  CsvReader reader = open(body, headers);
  const auto column = [&](std::string_view side_name) {
    return *resolve_column(body.at(side_name).at("column").as_string(), headers);
  };
  const uint64_t source_column = column("source");
  const uint64_t target_column = column("target");
  // Keeps the key columns out of the properties, even if `columns` names them.
  const uint64_t keys[] = {source_column, target_column};
  const auto mappings = build_column_mappings(body.as_object().if_contains("columns"), headers, keys);
  // Built before the first row. Creating relationships adds no nodes, so the index stays right
  // throughout, and it holds its own keys and ids after the read transaction ends.
  const auto index = [&](std::string_view side_name) {
    auto tx = side.db->tx_manager->begin_read();
    const json::value& end = body.at(side_name);
    const uint32_t key = *tx->interner().lookup(end.at("property").as_string());
    auto built = build_endpoint_index(*tx, end.at("label").as_string(), key);
    EXPECT_TRUE(built);
    return built ? std::move(*built) : EndpointIndex();
  };
  const EndpointIndex sources = index("source");
  const EndpointIndex targets = index("target");
  const std::string type(body.at("edge_type").as_string());
  Outcome out;
  const uint64_t version = side.db->tx_manager->graph_version();
  out.errors = one_by_one(
      reader, *side.db,
      [&](core::tx::WriteTx& tx, const std::vector<std::string>& fields, std::optional<std::string>& error) {
        // The source is looked up first, so a row with two bad ends reports only the source; the
        // length test keeps a short record from being read past its end.
        const auto find = [&](uint64_t at, const EndpointIndex& ends,
                              std::string_view name) -> std::optional<core::NodeId> {
          if (at >= fields.size() || fields[at].empty()) {
            error = fmt::format("empty {} key", name);
            return std::nullopt;
          }
          auto found = ends.find(fields[at]);
          if (!found) error = fmt::format("{} node not found: '{}'", name, fields[at]);
          return found;
        };
        const auto from = find(source_column, sources, "source");
        if (!from) return false;
        const auto to = find(target_column, targets, "target");
        if (!to) return false;
        core::PropertyMap properties;
        const size_t set = map_fields(fields, mappings, properties);
        auto made = tx.create_edge(*from, *to, type, std::move(properties));
        if (!made) {
          error = made.error().message();
        } else {
          ++out.created;
          out.properties_set += set;
        }
        return true;
      });
  out.commits = side.db->tx_manager->graph_version() - version;
  out.graph = side.graph();
  return out;
}

template <typename Result>
Outcome outcome(Side& side, const std::expected<Result, Refusal>& result, uint64_t version) {
  // A refusal fails the test here and leaves an empty outcome. `version` has to be taken before
  // the import ran.
  Outcome out;
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  if (!result) return out;
  if constexpr (std::is_same_v<Result, CsvNodeResult>)
    out.created = result->nodes_created;
  else
    out.created = result->edges_created;
  out.properties_set = result->properties_set;
  for (const RowError& e : result->errors) out.errors.push_back(fmt::format("{}: {}", e.row, e.error));
  out.commits = side.db->tx_manager->graph_version() - version;
  out.graph = side.graph();
  return out;
}

void expect_same(const Outcome& got, const Outcome& want, std::string_view what) {
  EXPECT_EQ(got.created, want.created) << what;
  EXPECT_EQ(got.properties_set, want.properties_set) << what;
  EXPECT_EQ(got.errors, want.errors) << what;
  EXPECT_EQ(got.commits, want.commits) << what;
  EXPECT_EQ(got.graph, want.graph) << what;
}

// The ways of reading in pieces: on the pool or here, pieces from one byte
// (every record its own piece, most guesses inside quotes) to the default.
const struct {
  // The last size, 262,144 bytes, is longer than every text in these tests; the longest has about
  // 216,000.
  size_t piece_bytes;
  bool parallel;
} kReads[] = {
    {1, true}, {1, false}, {5, true}, {64, true}, {64, false}, {4096, true}, {size_t{256} << 10, true}};

std::string read_name(size_t piece_bytes, bool parallel) {
  return fmt::format("pieces of {} bytes{}", piece_bytes, parallel ? " on the pool" : "");
}

// Many rows, every `bad_every`-th one too short: pieces, batches, commits
// and errors all cross each other.
std::string numbered(int rows, int bad_every) {
  std::string out;
  // Row i + 1 is bad when i % bad_every is 3. With 7 the bad rows are 4, 11, 18 and so on; the
  // 101st is row 704, after 603 good ones. With 300 there are only 40, so all rows are read and
  // the 11,960 good ones take two commits.
  for (int i = 0; i < rows; ++i)
    out += i % bad_every == 3 ? std::string("bad\n") : fmt::format("{},\"n{}\",{}.5\n", i, i, i % 100);
  return out;
}

// A request of `options` (a JSON object's members) over `csv`.
json::value request(std::string csv, std::string_view options) {
  json::value body = json::parse(fmt::format("{{{}}}", options));
  // Set after parsing: inside the JSON text, the CSV's quotes and line ends would need escaping,
  // and the parser refuses bytes that are not UTF-8.
  body.as_object()["csv"] = std::move(csv);
  return body;
}

TEST(CsvImportPieces, NodesAsOneReaderAndSingleCreatesMakeThem) {
  const std::string_view by_name =
      R"("label": "L", "columns": [{"name": "k", "type": "integer"}, {"name": "s"},
                                   {"name": "f", "type": "float"}])";
  // Without a header the names are positions counted from 0, so both option sets map the same
  // three columns to k, s and f.
  const std::string_view by_position =
      R"("label": "L", "skip_header": false,
         "columns": [{"name": "0", "property": "k", "type": "integer"}, {"name": "1", "property": "s"},
                     {"name": "2", "property": "f", "type": "float"}])";
  const struct {
    std::string csv;
    std::string_view options;
  } cases[] = {
      // Quoted delimiters, line ends of every kind inside and outside
      // quotes, doubled quotes, a blank line, a last record without a line
      // end.
      {"k,s,f\r\n1,\"a,b\",1\r\n2,\"x\ny\r\nz\",2\r3,\"\"\"q\"\"\",3\n\n4,plain,4", by_name},
      // Records of another width mid-file; an unclosed quote running to the
      // end.
      {"1,a,1\n2,b\n3,c,3,x\n4,\"d\n5,e,5\n", by_position},
      // A quote that is text, fields that do not convert, a tab delimiter,
      // a byte-order mark before the header.
      {"\xEF\xBB\xBFk\ts\n1\ta\"b\nx\t\n\t\t\n",
       R"("delimiter": "tab", "label": "L", "columns": [{"name": "k", "type": "integer"}, {"name": "s"}])"},
      // Fields that are not UTF-8: in the first record, mid-record, in the
      // last byte.
      {"\xC3,a,1\n2,b,2\n3,c,3\n", by_position},
      {"1,a,1\n2,b\xFF,x\n3,c,3\n", by_position},
      {"1,a,1\n2,b,\xFF", by_position},
      // More errors than the import takes, between good rows, past one
      // write transaction.
      {numbered(12'000, 7), by_position},
      {numbered(12'000, 300), by_position},
      {"", by_position},
      {"k,s,f\n", by_name},
  };
  for (const auto& c : cases) {
    const json::value body = request(c.csv, c.options);
    Side reference;
    const Outcome want = nodes_one_by_one(reference, body);
    for (const auto& read : kReads) {
      // A fresh database for each way of reading, so that ids start where the reference's did.
      Side side;
      const uint64_t version = side.db->tx_manager->graph_version();
      const auto got = import_csv_nodes(*side.registry, body, {read.piece_bytes, read.parallel});
      expect_same(outcome(side, got, version), want,
                  fmt::format("{} in {}", core::format::debug_quoted(c.csv.substr(0, 100)),
                              read_name(read.piece_bytes, read.parallel)));
    }
  }
}

TEST(CsvImportPieces, EdgesAsOneReaderAndSingleCreatesMakeThem) {
  const auto prepare = [](Side& side) {
    // P is keyed by integers and Q by text, so the two indexes cover both sides of EndpointIndex.
    side.write("UNWIND range(0, 29) AS i CREATE (:P {id: i}), (:Q {code: 'c' + toString(i)})");
  };
  const std::string ends =
      R"("source": {"label": "P", "column": "s", "property": "id"},
         "target": {"label": "Q", "column": "t", "property": "code"})";
  // Unknown sources and empty targets every so often.
  const auto many = [](int unknown_every, int empty_every) {
    std::string out = "s,t,w\n";
    // Sources 40 to 42 are unknown, as `prepare` makes ids 0 to 29. With 97 and 113 the errors
    // reach the limit of 101 before the end; with 997 and 1009 there are 13 and 12, so all rows
    // are read and 11,975 creates take two commits.
    for (int i = 0; i < 12'000; ++i) {
      if (i % unknown_every == 5)
        out += fmt::format("{},c{},x\n", 40 + i % 3, i % 30);
      else if (i % empty_every == 7)
        out += fmt::format("{},,1\n", i % 30);
      else
        out += fmt::format("{},\"c{}\",{}\n", i % 30, (i * 7) % 30, i);
    }
    return out;
  };
  const std::vector<std::string> texts = {
      // Unknown and empty ends, keys written otherwise than stored ("07"
      // is not 7), quoted keys and a quoted line end, CRLF.
      "s,t,w\r\n1,c2,5\r\n07,c2,5\r\n,c1,1\r\n2,,1\r\n3,c99,1\r\n\"4\",\"c\n5\",1\r\n\"6\",\"c6\",\"6\"\r\n",
      // Records of another width and an unclosed quote at the end.
      "s,t,w\n1,c1,1\n2,c2\n3,c3,3,3\n4,c4,4\n5,\"c5",
      many(97, 113),
      many(997, 1009),
      "s,t,w\n",
  };
  for (const std::string& csv : texts) {
    const json::value body = request(
        csv, fmt::format(R"("edge_type": "E", {}, "columns": [{{"name": "w", "type": "integer"}}])", ends));
    Side reference;
    prepare(reference);
    const Outcome want = edges_one_by_one(reference, body);
    for (const auto& read : kReads) {
      Side side;
      prepare(side);
      // Taken after `prepare`, whose commit is not the import's.
      const uint64_t version = side.db->tx_manager->graph_version();
      const auto got = import_csv_edges(*side.registry, body, {read.piece_bytes, read.parallel});
      expect_same(outcome(side, got, version), want,
                  fmt::format("{} in {}", core::format::debug_quoted(csv.substr(0, 100)),
                              read_name(read.piece_bytes, read.parallel)));
    }
  }
}

// The store refusing rows (the memory limit) inside a batch: the refused
// row's error, the rows after it tried on, the stop at the last error
// taken, as single creates.
TEST(CsvImportPieces, RowsTheStoreRefusesAsSingleCreates) {
  std::string csv = "k,s\n";
  // 60 of the 3000 rows are too short, fewer than the 101 errors that stop an import, so the
  // others have to come from the store.
  for (int i = 0; i < 3000; ++i)
    csv += i % 50 == 9 ? "bad\n" : fmt::format("{},{}\n", i, std::string(i % 40, 'x'));
  const json::value body =
      request(csv, R"("label": "L", "columns": [{"name": "k", "type": "integer"}, {"name": "s"}])");
  const auto limit = [](Side& side) {
    // 200 KiB above the estimate for the database as it stands, so the room for rows does not
    // depend on that base.
    side.db->tx_manager->set_memory_limit(side.db->tx_manager->committed_memory_estimate() +
                                          (uint64_t{200} << 10));
  };
  Side reference;
  limit(reference);
  const Outcome want = nodes_one_by_one(reference, body);
  // Makes sure the reference does run out of memory and stops at the limit; without that,
  // agreement would prove little.
  ASSERT_EQ(want.errors.size(), kMaxRowErrors);
  ASSERT_GT(want.created, 100u);
  ASSERT_THAT(want.errors.back(), ::testing::HasSubstr("memory"));
  for (const auto& read : kReads) {
    Side side;
    limit(side);
    const uint64_t version = side.db->tx_manager->graph_version();
    const auto got = import_csv_nodes(*side.registry, body, {read.piece_bytes, read.parallel});
    expect_same(outcome(side, got, version), want, read_name(read.piece_bytes, read.parallel));
  }
}

}  // namespace
}  // namespace server::import::tests::csv_import_pieces_test
