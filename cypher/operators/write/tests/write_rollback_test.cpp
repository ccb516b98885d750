// A write query that fails anywhere leaves the store as it was: every
// change of the graph made through the query's handle is failed in turn
// (the n-th change for n = 0, 1, 2, ... until the query succeeds), with
// each kind of error the store or the query can raise there, and the whole
// store, derived structures included, is compared with its state before the
// query once the write transaction has rolled back.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/storage/file_limits.h"
#include "core/tx/tests/tx_test_support.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"

namespace cypher::operators::write::tests::write_rollback_test {
namespace {

using core::StorageError;
using core::StorageResult;
using core::graph::GraphAccess;

enum class Fault : uint8_t { RecordTooLarge, MemoryLimit, ConstraintViolation, Deadline };

// The handle of a write transaction whose change number `fail_at` (counted
// from 0) fails with `fault`; with Fault::Deadline the change is made and
// the query's deadline passes right after it.
class FaultyWrites final : public core::graph::ForwardingGraphAccess<FaultyWrites, GraphAccess> {
 public:
  FaultyWrites(GraphAccess& inner, uint64_t fail_at, Fault fault)
      : inner_(inner), fail_at_(fail_at), fault_(fault) {}

  [[nodiscard]] bool fired() const { return changes_ > fail_at_; }

  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return nullptr; }

  StorageResult<core::NodeId> create_node(std::span<const std::string_view> labels,
                                          core::PropertyMap properties) override {
    return change([&] { return inner_.create_node(labels, std::move(properties)); });
  }
  StorageResult<core::EdgeId> create_edge(core::NodeId source, core::NodeId target, std::string_view type,
                                          core::PropertyMap properties) override {
    return change([&] { return inner_.create_edge(source, target, type, std::move(properties)); });
  }
  StorageResult<void> set_node_properties(core::NodeId id, core::PropertyMap properties) override {
    return change([&] { return inner_.set_node_properties(id, std::move(properties)); });
  }
  StorageResult<void> set_edge_properties(core::EdgeId id, core::PropertyMap properties) override {
    return change([&] { return inner_.set_edge_properties(id, std::move(properties)); });
  }
  StorageResult<void> delete_node(core::NodeId id) override {
    return change([&] { return inner_.delete_node(id); });
  }
  StorageResult<void> detach_delete_node(core::NodeId id) override {
    return change([&] { return inner_.detach_delete_node(id); });
  }
  StorageResult<void> delete_edge(core::EdgeId id) override {
    return change([&] { return inner_.delete_edge(id); });
  }
  StorageResult<void> add_label(core::NodeId id, std::string_view label) override {
    return change([&] { return inner_.add_label(id, label); });
  }
  StorageResult<void> remove_label(core::NodeId id, std::string_view label) override {
    return change([&] { return inner_.remove_label(id, label); });
  }
  StorageResult<void> node_for_update(core::NodeId id, PropsChange fn) override {
    return change([&] { return inner_.node_for_update(id, fn); });
  }
  StorageResult<void> edge_for_update(core::EdgeId id, PropsChange fn) override {
    return change([&] { return inner_.edge_for_update(id, fn); });
  }
  StorageResult<void> create_index(std::string_view name, std::string_view label,
                                   std::string_view key) override {
    return change([&] { return inner_.create_index(name, label, key); });
  }
  StorageResult<void> drop_index(std::string_view name) override {
    return change([&] { return inner_.drop_index(name); });
  }
  StorageResult<uint32_t> intern_property_key(std::string_view name) override {
    return inner_.intern_property_key(name);
  }
  void analyze_statistics(std::span<const std::string_view> labels) override {
    inner_.analyze_statistics(labels);
  }
  StorageResult<void> create_constraint(std::string_view name, std::string_view label, std::string_view key,
                                        core::graph::ConstraintKind kind) override {
    return change([&] { return inner_.create_constraint(name, label, key, kind); });
  }
  StorageResult<void> drop_constraint(std::string_view name) override {
    return change([&] { return inner_.drop_constraint(name); });
  }
  StorageResult<void> create_edge_index(std::string_view name, std::string_view type,
                                        std::optional<std::string_view> key) override {
    return change([&] { return inner_.create_edge_index(name, type, key); });
  }
  StorageResult<void> drop_edge_index(std::string_view name) override {
    return change([&] { return inner_.drop_edge_index(name); });
  }

 private:
  friend ForwardingGraphAccess;
  static constexpr bool kOwnedRecords = false;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    return fn(std::as_const(inner_));
  }

  template <typename F>
  auto change(F&& fn) -> decltype(fn()) {
    if (changes_++ != fail_at_) return fn();
    switch (fault_) {
      case Fault::RecordTooLarge:
        return std::unexpected(StorageError(StorageError::RecordTooLarge{1 << 20, 8000}));
      case Fault::MemoryLimit:
        return std::unexpected(StorageError(StorageError::MemoryLimitExceeded{2, 1}));
      case Fault::ConstraintViolation:
        return std::unexpected(StorageError(StorageError::ConstraintViolation{"injected"}));
      case Fault::Deadline: {
        auto result = fn();
        const std::optional<uint64_t> deadline = frame::current_query_context()->deadline();
        while (core::platform::clock::monotonic_nanos() < *deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        return result;
      }
    }
    VERIFY_NOT_REACHED();
  }

  GraphAccess& inner_;
  uint64_t fail_at_;
  Fault fault_;
  uint64_t changes_ = 0;
};

namespace ts = core::tx::testing_support;

class WriteRollback : public ts::TxFixture {
 protected:
  void SetUp() override {
    // Held to the limits of the database file, as a database is.
    core::graph::GraphStore store;
    core::storage::hold_to_file_limits(store);
    manager = std::make_shared<core::tx::TxManager>(std::move(store));
    write([&](core::tx::WriteTx& tx) {
      const core::NodeId a = ts::node(tx, {"A", "B"}, ts::props({{"k", ts::i(1)}, {"name", "a"}}));
      const core::NodeId b = ts::node(tx, {"B"}, ts::props({{"k", ts::i(5)}}));
      ts::node(tx, {"C"});
      ts::edge(tx, a, b, "T", ts::props({{"w", ts::i(1)}}));
      ts::edge(tx, a, a, "SELF");
      ASSERT_TRUE(tx.create_index("by_k", "A", "k").has_value());
      ASSERT_TRUE(tx.create_constraint("u", "B", "k", core::graph::ConstraintKind::Unique).has_value());
      // Every name the queries use, so that a failed query interns nothing.
      for (std::string_view key : {"x", "y", "z", "w", "name", "k"}) ASSERT_TRUE(tx.intern_property_key(key));
      const core::NodeId scratch = ts::node(tx, {"D", "E"});
      ASSERT_TRUE(tx.delete_node(scratch).has_value());
    });
  }

  // Runs `query` with change `fail_at` failing; true when the query
  // succeeded because it made fewer changes than that.
  bool run_failing(std::string_view query, uint64_t fail_at, Fault fault) {
    const std::string before = live_state();
    bool succeeded = false;
    // The handle waits the rest of the deadline out after the injected
    // change, so it is short; a loaded machine that times the query out
    // before that change gets the case again with a longer one.
    for (std::chrono::milliseconds deadline{500};; deadline *= 2) {
      if (fault == Fault::Deadline)
        executor::set_query_deadline(deadline);
      else
        executor::clear_query_deadline();
      core::tx::WriteTx tx = manager->begin_write();
      FaultyWrites handle(tx, fail_at, fault);
      auto result = executor::run_query(handle, query, {});
      executor::clear_query_deadline();
      if (fault == Fault::Deadline && !handle.fired() && !result &&
          result.error().kind() == QueryError::Kind::Timeout && deadline < std::chrono::seconds(16))
        continue;  // the transaction rolls back here
      if (!handle.fired()) {
        EXPECT_TRUE(result.has_value()) << query << ": " << result.error().message();
        succeeded = true;
      } else {
        EXPECT_FALSE(result.has_value()) << query << " succeeded with change " << fail_at << " failing";
      }
      break;  // the transaction rolls back here
    }
    EXPECT_EQ(live_state(), before) << query << " with change " << fail_at << " failing";
    EXPECT_TRUE(live_problems().empty());
    return succeeded;
  }
};

TEST_F(WriteRollback, EveryChangeOfEveryWriteOperatorFailsCleanly) {
  const char* queries[] = {
      "CREATE (:A {k: 10, x: 1}), (:B:C {k: 11})",
      "CREATE (n:A {k: 10})-[:T {w: 2}]->(m:B {k: 12})<-[:T]-(n)",
      "CREATE (n:A {k: 10}) SET n.x = 1, n.y = [1, 2], n:C:D SET n = {x: 2, z: 3} SET n += {x: null, y: 4}",
      "CREATE (n:A {k: 10, x: 1})-[r:T {w: 1}]->(m:C) SET r.w = 2, r += {x: 1} SET r = {y: 1}",
      "CREATE (n:A:B {k: 10, x: 1, y: 2}) REMOVE n.x, n:A, n.y, n:B",
      "CREATE (n:A {k: 10})-[r:T]->(m:C) DELETE r, n, m",
      "CREATE (n:A {k: 10})-[:T]->(m:C), (n)-[:SELF]->(n) DETACH DELETE n, m",
      "MERGE (n:A {k: 10}) ON CREATE SET n.x = 1, n:C",
      "MATCH (a:B {k: 5}) MERGE (a)-[r:T {w: 3}]->(m:C {x: 1}) ON CREATE SET r.x = 1, m:D",
      "MERGE (a:B {k: 1}) ON MATCH SET a.x = 1, a += {y: 2, name: null}, a:C REMOVE a:A, a.k",
      "MERGE (a:B {k: 1}) SET a = {z: 1} MERGE (a)-[:SELF]->(a) DETACH DELETE a",
  };
  const Fault faults[] = {Fault::RecordTooLarge, Fault::MemoryLimit, Fault::ConstraintViolation,
                          Fault::Deadline};
  for (const char* query : queries) {
    for (const Fault fault : faults) {
      SCOPED_TRACE(testing::Message() << query << " fault " << static_cast<int>(fault));
      uint64_t fail_at = 0;
      while (!run_failing(query, fail_at, fault) && fail_at < 100) ++fail_at;
      EXPECT_GT(fail_at, 1u);
    }
  }
}

// Failures the query meets by itself, after it has changed the graph: a
// constraint, a value of the wrong type, a record the store refuses.
TEST_F(WriteRollback, QueriesThatFailHalfWayChangeNothing) {
  ValueMap params;
  // Past a page however well it compresses.
  std::string big(1 << 20, ' ');
  uint64_t seed = 12345;
  for (char& ch : big) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    ch = static_cast<char>('a' + (seed >> 59));
  }
  params.emplace("big", CypherValue(big));
  const struct {
    const char* query;
    QueryError::Kind kind;
  } cases[] = {
      {"CREATE (:B {k: 20}), (:B {k: 20})", QueryError::Kind::Constraint},
      {"CREATE (n:B {k: 20}) SET n.k = 5", QueryError::Kind::Constraint},
      {"CREATE (n:A {k: 20}) SET n:B, n.k = 1", QueryError::Kind::Constraint},
      {"MERGE (n:A {k: 1}) SET n.x = 1 CREATE (m:B {k: 1})", QueryError::Kind::Constraint},
      {"CREATE (n:A {k: 20}) SET n.x = 1, n.y = {a: 1}", QueryError::Kind::Type},
      {"CREATE (n:A {k: 20}) SET n += {x: 1} SET n = 1", QueryError::Kind::Type},
      {"CREATE (n:A {k: 20}), (m {s: $big})", QueryError::Kind::Storage},
      {"CREATE (n:A {k: 20}) SET n.s = $big", QueryError::Kind::Storage},
      {"CREATE (n:A {k: 20})-[:T {s: $big}]->(m)", QueryError::Kind::Storage},
      {"CREATE (n:A {k: 20})-[:T]->(m) DELETE n", QueryError::Kind::Constraint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string before = live_state();
    {
      core::tx::WriteTx tx = manager->begin_write();
      auto result = executor::run_query(tx, c.query, params);
      ASSERT_FALSE(result.has_value()) << c.query;
      EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
    }
    EXPECT_EQ(live_state(), before);
    EXPECT_TRUE(live_problems().empty());
  }
}

}  // namespace
}  // namespace cypher::operators::write::tests::write_rollback_test
