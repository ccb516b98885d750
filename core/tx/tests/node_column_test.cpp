// Number columns of read transactions: what a column holds for each kind of
// stored value, which readers share one, and that a column is the state of
// its snapshot whatever a writer did before or after it was built.

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/tx/node_column_cache.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::node_column_test {
namespace {

using namespace testing_support;
using graph::NodeNumberColumn;

using NodeColumnTest = TxFixture;

// The column's value of `id`: none for NaN (absent or null).
std::optional<double> at(const NodeNumberColumn& column, NodeId id) {
  if (id.value >= column.values.size() || std::isnan(column.values[id.value])) return std::nullopt;
  return column.values[id.value];
}

uint32_t key_of(const ReadTx& r, std::string_view name) { return r.interner().lookup(name).value(); }

TEST_F(NodeColumnTest, HoldsEachNodesPlainNumber) {
  constexpr int64_t kExact = int64_t{1} << 53;
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    PropertyValue k;             // the stored value of k
    std::optional<double> read;  // the column's value; none: absent
  };
  const std::vector<Row> rows = {
      {i(5), 5.0},
      {PropertyValue(2.5), 2.5},
      {PropertyValue(-0.0), -0.0},
      {PropertyValue(-inf), -inf},
      {i(kExact), static_cast<double>(kExact)},
      {i(-kExact), -static_cast<double>(kExact)},
  };
  std::vector<NodeId> ids;
  NodeId bare, gone;
  write([&](WriteTx& tx) {
    for (const Row& row : rows) ids.push_back(node(tx, {"N"}, props({{"k", row.k}, {"other", i(1)}})));
    bare = node(tx, {"N"}, props({{"other", i(1)}}));
    gone = node(tx, {"N"}, props({{"k", i(9)}}));
    node(tx, {"N"}, props({{"big", i(kExact + 1)}, {"nan", PropertyValue(std::nan(""))}, {"text", "x"}}));
  });
  write([&](WriteTx& tx) { ok(tx.delete_node(gone)); });
  ReadTx r = read();
  const auto column = r.node_number_column(key_of(r, "k"));
  ASSERT_NE(column, nullptr);
  ASSERT_TRUE(column->plain);
  for (size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(debug_string(rows[n].k));
    const std::optional<double> got = at(*column, ids[n]);
    ASSERT_EQ(got, rows[n].read);
    EXPECT_EQ(std::signbit(*got), std::signbit(*rows[n].read));
  }
  EXPECT_EQ(at(*column, bare), std::nullopt);
  EXPECT_EQ(at(*column, gone), std::nullopt) << "deleted before the snapshot";
  // One value that is not a plain number makes the whole column say so.
  for (const char* name : {"big", "nan", "text"}) {
    const auto other = r.node_number_column(key_of(r, name));
    ASSERT_NE(other, nullptr) << name;
    EXPECT_FALSE(other->plain) << name;
    EXPECT_TRUE(other->values.empty()) << name;
  }
}

TEST_F(NodeColumnTest, IsTheStateOfItsSnapshot) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {"N"}, props({{"k", i(1)}})); });
  ReadTx first = read();
  const uint32_t k = key_of(first, "k");
  const auto one = first.node_number_column(k);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(at(*one, a), 1.0);

  // A writer changes the live store; readers of the same snapshot, old or
  // new, share the column built before, which holds the committed value.
  std::optional<WriteTx> open(manager->begin_write());
  ok(open->set_node_properties(a, props({{"k", i(2)}})));
  ReadTx during = read();
  EXPECT_EQ(during.snapshot(), first.snapshot());
  EXPECT_EQ(during.node_number_column(k), one);
  open->commit();
  open.reset();

  // After the commit a new snapshot builds its own; the older reader keeps
  // what it got, and gets no column any more (the kept ones are newer).
  open.emplace(manager->begin_write());
  ok(open->set_node_properties(a, props({{"k", i(3)}})));
  ReadTx second = read();
  const auto two = second.node_number_column(k);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(two, one);
  EXPECT_EQ(at(*two, a), 2.0) << "built beside a writer's uncommitted change";
  EXPECT_EQ(at(*one, a), 1.0);
  EXPECT_EQ(first.node_number_column(k), nullptr);
  open.reset();  // rolled back
  ReadTx third = read();
  EXPECT_EQ(third.node_number_column(k), two) << "nothing committed since";
}

// Readers on many threads ask for columns while a writer commits: each
// column holds what its reader reads node by node.
TEST_F(NodeColumnTest, ReadersBesideAWriterGetTheirSnapshotsColumn) {
  std::vector<NodeId> ids;
  write([&](WriteTx& tx) {
    for (int n = 0; n < 200; ++n) ids.push_back(node(tx, {"N"}, props({{"k", i(n)}})));
  });
  const uint32_t k = key_of(read(), "k");
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0};
  std::atomic<int> built{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 1; round <= kRounds; ++round) {
      WriteTx tx = manager->begin_write();
      for (size_t n = 0; n < ids.size(); n += 7) ok(tx.set_node_properties(ids[n], props({{"k", i(round)}})));
      tx.commit();
    }
  });
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ReadTx r = read();
        const auto column = r.node_number_column(k);
        if (column == nullptr) continue;  // older than the kept columns
        ++built;
        for (const NodeId id : ids) {
          const std::optional<PropertyValue> v = r.node_property_by_key_id(id, k).value();
          if (!v || at(*column, id) != static_cast<double>(*v->get_if<int64_t>())) ++mismatches;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The newest snapshot any reader took has a column at least.
  EXPECT_GT(built.load(), 0);
}

// The cache alone, with builders that report the room they were given.
TEST(NodeColumnCache, KeepsOneStampWithinTheBudget) {
  NodeColumnCache cache;
  constexpr size_t kBudget = NodeColumnCache::kBudget;
  size_t room = 0;
  int builds = 0;
  const auto of_bytes = [&](size_t bytes) {
    return [&room, &builds, bytes](size_t max_bytes) {
      room = max_bytes;
      ++builds;
      auto column = std::make_shared<NodeNumberColumn>();
      column->values.reserve(bytes / sizeof(double));  // counted by capacity, never filled
      return std::shared_ptr<const NodeNumberColumn>(column);
    };
  };
  const auto quarter = cache.get(1, 10, of_bytes(kBudget / 4));
  EXPECT_EQ(room, kBudget);
  EXPECT_EQ(cache.bytes(), kBudget / 4);
  EXPECT_EQ(cache.get(1, 10, of_bytes(8)), quarter);
  EXPECT_EQ(builds, 1);
  // Another key of the same stamp gets the room left; one that does not fit
  // serves its caller only.
  const auto big = cache.get(2, 10, of_bytes(kBudget));
  EXPECT_EQ(room, kBudget - kBudget / 4);
  EXPECT_EQ(cache.bytes(), kBudget / 4);
  EXPECT_NE(cache.get(2, 10, of_bytes(kBudget)), big);
  EXPECT_EQ(builds, 3);
  // A builder that builds nothing leaves nothing.
  EXPECT_EQ(cache.get(3, 10, [](size_t) { return std::shared_ptr<const NodeNumberColumn>(); }), nullptr);
  // An older stamp gets none and builds none; a newer one replaces them all.
  EXPECT_EQ(cache.get(1, 9, of_bytes(8)), nullptr);
  EXPECT_EQ(builds, 3);
  EXPECT_NE(cache.get(4, 11, of_bytes(64)), nullptr);
  EXPECT_EQ(room, kBudget);
  EXPECT_EQ(cache.bytes(), 64u);
  EXPECT_EQ(cache.get(1, 10, of_bytes(8)), nullptr);
}

TEST_F(NodeColumnTest, IsNotBuiltPastItsRoom) {
  write([&](WriteTx& tx) {
    for (int n = 0; n < 10; ++n) node(tx, {"N"}, props({{"k", i(n)}}));
  });
  ReadTx r = read();
  const uint32_t k = key_of(r, "k");
  EXPECT_EQ(graph::build_node_number_column(r, k, 9 * sizeof(double)), nullptr);
  const auto fits = graph::build_node_number_column(r, k, 10 * sizeof(double));
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->values.size(), 10u);
}

}  // namespace
}  // namespace core::tx::tests::node_column_test
