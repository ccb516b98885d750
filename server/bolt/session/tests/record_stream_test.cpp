// Records streamed straight from a running query: the bytes equal those of
// the materialising road for the same rows, the buffer is handed back once
// it is full enough, and a failure part-way keeps what was sent before it.

#include "server/bolt/session/record_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/query_scope.h"
#include "server/bolt/session/bolt_status.h"
#include "server/bolt/values/to_bolt.h"
#include "server/bolt/wire/bolt_response.h"
#include "server/bolt/wire/encode.h"
#include "server/bolt/wire/message_reader.h"
#include "server/bolt/wire/structures.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session::tests::record_stream_test {
namespace {

using cypher::CypherValue;
using cypher::executor::QueryStream;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMajor = 5;

class RecordStreamTest : public ::testing::Test {
 protected:
  RecordStreamTest() {
    core::tx::WriteTx w = manager.begin_write();
    const auto node = [&](std::vector<std::string_view> labels, core::PropertyMap props) {
      return w.create_node(labels, std::move(props)).value();
    };
    core::PropertyMap a;
    a.set("name", core::PropertyValue(std::string("ann")));
    a.set("age", core::PropertyValue(int64_t{41}));
    a.set("score", core::PropertyValue(2.5));
    core::PropertyMap b;
    b.set("name", core::PropertyValue(std::string("bob")));
    b.set("tags", core::PropertyValue(std::vector<core::PropertyValue>{core::PropertyValue(int64_t{1})}));
    const core::NodeId na = node({"Person"}, std::move(a));
    const core::NodeId nb = node({"Person", "Admin"}, std::move(b));
    const core::NodeId nc = node({}, {});
    core::PropertyMap since;
    since.set("since", core::PropertyValue(int64_t{2001}));
    (void)w.create_edge(na, nb, "KNOWS", std::move(since)).value();
    (void)w.create_edge(nb, nc, "OWNS", {}).value();
    w.commit();
  }

  cypher::executor::PreparedQuery prepare(const std::string& text, const cypher::ValueMap& params) {
    auto view = manager.unregistered_view();
    auto prepared = cypher::executor::prepare_query(view, text, params);
    EXPECT_TRUE(prepared.has_value()) << text << ": " << (prepared ? "" : prepared.error().message());
    return std::move(*prepared);
  }

  QueryStream::Streaming start(core::tx::ReadTx& read, const cypher::executor::PreparedQuery& prepared,
                               const cypher::ValueMap& params) {
    auto stream = cypher::executor::start_prepared_stream(read, prepared, params);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message());
    auto* streaming = std::get_if<QueryStream::Streaming>(&stream->state);
    EXPECT_NE(streaming, nullptr) << "the query finished at its start";
    return std::move(*streaming);
  }

  // The records as the materialising road sends them: all rows first, then
  // one Record response each, encoded and framed.
  Bytes materialised(const std::string& text, const cypher::ValueMap& params = {}) {
    const auto prepared = prepare(text, params);
    core::tx::ReadTx read = manager.begin_read().value();
    auto result = cypher::executor::stream_batched_records(start(read, prepared, params), read);
    EXPECT_TRUE(result.has_value());
    Bytes out;
    Bytes encoded;
    for (const auto& row : result->rows) {
      wire::BoltList fields;
      for (const CypherValue& v : row) fields.push_back(values::to_bolt_value(v, kMajor).value());
      encoded.clear();
      wire::encode_value(encoded,
                         wire::response_structure(wire::BoltResponse(wire::BoltResponse::Record{fields})));
      wire::append_chunked(out, encoded);
    }
    return out;
  }

  std::unique_ptr<DirectStream> direct(const std::string& text, const cypher::ValueMap& params = {}) {
    const auto prepared = prepare(text, params);
    core::tx::ReadTx read = manager.begin_read().value();
    QueryStream::Streaming streaming = start(read, prepared, params);
    return std::make_unique<DirectStream>(std::move(streaming), std::move(read), nullptr, kMajor);
  }

  // Everything the stream sends, checking each handed-back buffer.
  Bytes drain(DirectStream& stream, size_t& fills) {
    Bytes all;
    Bytes out;
    fills = 0;
    while (!stream.finished()) {
      out.clear();
      EXPECT_TRUE(stream.fill(out).has_value());
      ++fills;
      if (!stream.finished()) {
        EXPECT_GE(out.size(), STREAM_FLUSH_BYTES);
      }
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  }

  std::shared_ptr<core::tx::TxManager> db = std::make_shared<core::tx::TxManager>(core::graph::GraphStore());
  core::tx::TxManager& manager = *db;
};

cypher::ValueMap params(std::string_view name, CypherValue value) {
  cypher::ValueMap p;
  p.emplace(std::string(name), std::move(value));
  return p;
}

// Direct streaming and the materialising road send the same bytes for
// scalars written directly, boxed scalars, values that take the general
// conversion (nodes, relationships, paths, lists, maps, temporal values),
// columns that are null, many rows, and a record longer than one chunk.
TEST_F(RecordStreamTest, SendsTheBytesOfTheMaterialisingRoad) {
  const std::string long_text(70'000, 'x');
  struct Case {
    const char* query;
    cypher::ValueMap params;
    uint64_t rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n, n.name, n.age, n.score, n.missing, labels(n), n.tags", {}, 3},
      {"MATCH p = (a)-[r]->(b) RETURN p, r, a.name + '!', type(r), r.since", {}, 2},
      {"UNWIND range(1, 20000) AS i RETURN i, toString(i), i * 0.5, i % 2 = 0, null, [i, 'x'], {k: i}",
       {},
       20000},
      {"UNWIND [-1, 0, 127, 128, -129, 40000, 3000000000, -9223372036854775808] AS i RETURN i", {}, 8},
      {"RETURN $s AS s, size($s) AS n", params("s", CypherValue(long_text)), 1},
      {"RETURN date('2024-02-29') AS d, duration('P1DT2H') AS du, 1.0 / 0.0 AS inf", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Bytes expected = materialised(c.query, c.params);
    auto stream = direct(c.query, c.params);
    size_t fills = 0;
    EXPECT_EQ(drain(*stream, fills), expected);
    EXPECT_EQ(stream->records(), c.rows);
    EXPECT_EQ(manager.active_readers(), 1u);
    stream.reset();
    EXPECT_EQ(manager.active_readers(), 0u);
  }
}

// The buffer is handed back as soon as it holds STREAM_FLUSH_BYTES after a
// record: the server never holds much more than one buffer of records.
TEST_F(RecordStreamTest, HandsTheBufferBackOnceItIsFullEnough) {
  auto stream = direct("UNWIND range(1, 100000) AS i RETURN i, 'row ' + toString(i)");
  Bytes out;
  size_t fills = 0;
  size_t largest = 0;
  while (!stream->finished()) {
    out.clear();
    ASSERT_TRUE(stream->fill(out).has_value());
    ++fills;
    largest = std::max(largest, out.size());
    if (!stream->finished()) {
      EXPECT_GE(out.size(), STREAM_FLUSH_BYTES);
    }
  }
  EXPECT_EQ(stream->records(), 100'000u);
  EXPECT_LT(largest, STREAM_FLUSH_BYTES + 64);
  EXPECT_GT(fills, 20u);
  EXPECT_GE(out.capacity(), STREAM_BUFFER_CAPACITY);
  // Finished: later calls append nothing.
  out.clear();
  ASSERT_TRUE(stream->fill(out).has_value());
  EXPECT_TRUE(out.empty());
}

// A value that cannot be sent ends the stream with its error; the records
// before it stay in the buffer, whole.
TEST_F(RecordStreamTest, AFailurePartWayKeepsTheRecordsBeforeIt) {
  const std::string query =
      "UNWIND [1, 2, 300, 4] AS d RETURN reduce(l = [], i IN range(1, d) | [l]) AS deep";
  auto stream = direct(query);
  Bytes out;
  auto filled = stream->fill(out);
  ASSERT_FALSE(filled.has_value());
  EXPECT_THAT(filled.error().message(), ::testing::HasSubstr("nested deeper than"));
  EXPECT_TRUE(stream->finished());
  EXPECT_EQ(stream->records(), 2u);

  // Exactly two whole messages.
  wire::MessageReader reader;
  size_t at = 0;
  int messages = 0;
  while (at < out.size()) {
    auto taken = reader.feed(std::span<const uint8_t>(out).subspan(at));
    ASSERT_TRUE(taken.has_value());
    at += *taken;
    if (reader.has_message()) {
      (void)reader.take_message();
      ++messages;
    }
  }
  EXPECT_EQ(messages, 2);
  EXPECT_TRUE(reader.between_messages());
}

// The first PULL of a prepared read: every query with rows streams,
// holding its reader slot until the stream goes; one that finished at its
// start (EXPLAIN) is materialised and gives its slot back at once.
TEST_F(RecordStreamTest, TheFirstPullStreamsEveryQueryWithRows) {
  struct Case {
    const char* query;
    bool direct;
    uint64_t rows;
  };
  const std::vector<Case> cases = {
      {"UNWIND range(1, 5) AS i RETURN i", true, 5}, {"MATCH (n:Nobody) RETURN n", true, 0},
      {"MATCH (n) RETURN n.name", true, 3},          {"MATCH (n) RETURN count(*) AS c", true, 1},
      {"EXPLAIN MATCH (n) RETURN n", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto prepared = prepare(c.query, {});
    auto started = start_prepared_pull(db, prepared, {}, std::nullopt, std::chrono::seconds(1), kMajor);
    ASSERT_TRUE(started.has_value()) << started.error().error.message();
    auto* stream = std::get_if<std::unique_ptr<DirectStream>>(&started->outcome);
    ASSERT_EQ(stream != nullptr, c.direct);
    if (stream != nullptr) {
      EXPECT_EQ(manager.active_readers(), 1u);
      size_t fills = 0;
      (void)drain(**stream, fills);
      EXPECT_EQ((*stream)->records(), c.rows);
    } else {
      EXPECT_EQ(manager.active_readers(), 0u);
      EXPECT_EQ(std::get<StartedPull::Rows>(started->outcome).result.rows.size(), c.rows);
    }
    started->outcome = StartedPull::Rows{};
    EXPECT_EQ(manager.active_readers(), 0u);
  }
}

TEST_F(RecordStreamTest, TheFirstPullFailsWithoutATransactionOrWithTheQuery) {
  // Every reader slot taken for longer than the wait.
  {
    std::vector<core::tx::ReadTx> all;
    for (size_t i = 0; i < core::tx::TxManager::kMaxReaders; ++i) all.push_back(manager.begin_read().value());
    const auto prepared = prepare("RETURN 1 AS x", {});
    auto started = start_prepared_pull(db, prepared, {}, std::nullopt, std::chrono::milliseconds(10), kMajor);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().no_transaction);
    EXPECT_THAT(started.error().error.message(), ::testing::HasSubstr("reader"));
  }
  // A slot given back during the wait is taken.
  {
    std::vector<core::tx::ReadTx> all;
    for (size_t i = 0; i < core::tx::TxManager::kMaxReaders; ++i) all.push_back(manager.begin_read().value());
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      all.pop_back();
    });
    const auto prepared = prepare("RETURN 1 AS x", {});
    auto started = start_prepared_pull(db, prepared, {}, std::nullopt, std::chrono::seconds(10), kMajor);
    releaser.join();
    EXPECT_TRUE(started.has_value());
  }
  // The query fails, or runs past its deadline: a read's rows are made as
  // they are pulled, so the failure comes with the first fill, before any
  // record, and the deadline armed at the start still holds there.
  struct Case {
    const char* query;
    std::optional<std::chrono::nanoseconds> deadline;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"UNWIND [1, 0] AS x RETURN 1 / x", std::nullopt, statement::status_codes::kTypeError},
      {"UNWIND range(1, 3000) AS a UNWIND range(1, 3000) AS b RETURN count(*)", std::chrono::nanoseconds(0),
       statement::status_codes::kTransactionTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto prepared = prepare(c.query, {});
    auto started = start_prepared_pull(db, prepared, {}, c.deadline, std::chrono::seconds(1), kMajor);
    EXPECT_EQ(cypher::executor::query_deadline(), std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().error.message();
    auto& stream = std::get<std::unique_ptr<DirectStream>>(started->outcome);
    Bytes out;
    auto filled = stream->fill(out);
    ASSERT_FALSE(filled.has_value());
    EXPECT_EQ(bolt_status::classify_engine_error(filled.error()).code, c.code);
    EXPECT_TRUE(stream->finished());
    EXPECT_EQ(stream->records(), 0u);
    EXPECT_TRUE(out.empty());
    stream.reset();
    EXPECT_EQ(manager.active_readers(), 0u);
  }
}

// A stream sends the records it is allowed and pauses, told apart from the
// end by looking one row ahead; it goes on where it paused. Skipping passes
// over rows the same way.
TEST_F(RecordStreamTest, AStreamPausesAfterTheRecordsAllowed) {
  struct Step {
    bool skip;  // pass over the rows instead of sending them
    int64_t n;
    uint64_t sent;  // records the step sends
    bool paused;    // after it; otherwise finished
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"slices of 2 over 5", {{false, 2, 2, true}, {false, 2, 2, true}, {false, 2, 1, false}}},
      {"exactly every row", {{false, 5, 5, false}}},
      {"more than every row", {{false, 9, 5, false}}},
      {"nothing, then all", {{false, 0, 0, true}, {false, -1, 5, false}}},
      {"skip 2, then all", {{true, 2, 0, true}, {false, -1, 3, false}}},
      {"one, then skip the rest", {{false, 1, 1, true}, {true, -1, 0, false}}},
      {"skip exactly the rest", {{false, 2, 2, true}, {true, 3, 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = direct("UNWIND range(1, 5) AS i RETURN i");
    uint64_t total = 0;
    for (const Step& step : c.steps) {
      const uint64_t before = stream->records();
      Bytes out;
      if (step.skip) {
        ASSERT_TRUE(stream->skip(step.n).has_value());
      } else {
        stream->allow(step.n);
        ASSERT_TRUE(stream->fill(out).has_value());
        ASSERT_TRUE(stream->paused() || stream->finished()) << "one fill holds five small records";
      }
      EXPECT_EQ(stream->records() - before, step.sent);
      EXPECT_EQ(stream->paused(), step.paused);
      EXPECT_EQ(stream->finished(), !step.paused);
      total += step.sent;
      // A paused stream sends nothing more until it is allowed to.
      out.clear();
      ASSERT_TRUE(stream->fill(out).has_value());
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(stream->records(), total);
    EXPECT_EQ(manager.active_readers(), 1u);
    stream.reset();
    EXPECT_EQ(manager.active_readers(), 0u);
  }
}

// How a DirectPull ends, each way: the records, then exactly the answer its
// finisher gives, once; the reader slot is back as soon as the answer is.
TEST_F(RecordStreamTest, ADirectPullEndsWithItsFinishersAnswer) {
  struct Case {
    const char* what;
    const char* query;
    std::chrono::milliseconds deadline_in;
    uint64_t records;
    std::optional<std::string_view> code;  // none: no error reached the finisher
  };
  const std::vector<Case> cases = {
      {"the rows run out", "UNWIND range(1, 30000) AS i RETURN i", std::chrono::hours(1), 30000,
       std::nullopt},
      {"a value that cannot be sent",
       "UNWIND [1, 2, 300] AS d RETURN reduce(l = [], i IN range(1, d) | [l]) AS deep", std::chrono::hours(1),
       2, statement::status_codes::kExecutionFailed},
      {"the deadline passed", "UNWIND range(1, 30000) AS i RETURN i", std::chrono::milliseconds(-1), 0,
       statement::status_codes::kTransactionTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int finished = 0;
    std::optional<std::string> code;
    auto pull = std::make_unique<DirectPull>(
        direct(c.query), -1, std::chrono::steady_clock::now() + c.deadline_in,
        [&](std::unique_ptr<DirectStream> stream, const ServerError* error) {
          ++finished;
          EXPECT_TRUE(stream->finished());
          EXPECT_EQ(stream->records(), c.records);
          wire::BoltMap metadata{{"records", wire::BoltValue(static_cast<int64_t>(stream->records()))}};
          if (!error)
            return std::vector<wire::BoltResponse>{
                wire::BoltResponse(wire::BoltResponse::Success{std::move(metadata)})};
          code = std::string(bolt_status::classify_engine_error(*error).code);
          return std::vector<wire::BoltResponse>{bolt_status::failure(5, 8, *code, "stopped")};
        });
    Bytes all;
    Bytes out;
    bool done = false;
    for (int fills = 0; !done && fills < 1000; ++fills) {
      out.clear();
      done = pull->fill(out);
      all.insert(all.end(), out.begin(), out.end());
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(code, c.code ? std::optional<std::string>(*c.code) : std::nullopt);
    EXPECT_EQ(manager.active_readers(), 0u);
    out.clear();
    EXPECT_TRUE(pull->fill(out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(finished, 1);

    // Records, then one answer: SUCCESS (0x70) or FAILURE (0x7F).
    wire::MessageReader reader;
    std::vector<Bytes> messages;
    for (size_t at = 0; at < all.size();) {
      auto taken = reader.feed(std::span<const uint8_t>(all).subspan(at));
      ASSERT_TRUE(taken.has_value());
      at += *taken;
      if (reader.has_message()) messages.push_back(reader.take_message());
    }
    ASSERT_EQ(messages.size(), c.records + 1);
    for (size_t i = 0; i + 1 < messages.size(); ++i) ASSERT_EQ(messages[i].at(1), wire::kRecordTag);
    EXPECT_EQ(messages.back().at(1), c.code ? wire::kFailureTag : wire::kSuccessTag);
  }
}

}  // namespace
}  // namespace server::bolt::session::tests::record_stream_test
