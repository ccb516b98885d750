// Number and text columns of read transactions: what a column holds for
// each kind of stored value, which readers share one, that a column is the
// state of its snapshot whatever a writer did before or after it was built,
// and that building in parts on any pool gives the one-pass column.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/parallel/parallel.h"

#include "core/tx/node_column_cache.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::node_column_test {
namespace {

using namespace testing_support;
using graph::NodeNumberColumn;
using graph::NodeTextColumn;

using NodeColumnTest = TxFixture;

// The column's value of `id`: none for NaN (absent or null).
std::optional<double> at(const NodeNumberColumn& column, NodeId id) {
  if (id.value >= column.values.size() || std::isnan(column.values[id.value])) return std::nullopt;
  return column.values[id.value];
}

uint32_t key_of(const ReadTx& r, std::string_view name) { return r.interner().lookup(name).value(); }

// The column's text of `id`: none for an absent or null value.
std::optional<std::string> text_at(const NodeTextColumn& column, NodeId id) {
  const uint16_t code = id.value < column.codes.size() ? column.codes[id.value] : NodeTextColumn::kAbsent;
  if (code == NodeTextColumn::kAbsent) return std::nullopt;
  return column.texts.at(code - 1);
}

// Every node's text as the reader reads it node by node, and the texts in
// the order of the first node (in the reader's listing) that holds each.
void expect_texts_read_alike(const ReadTx& r, uint32_t key, const NodeTextColumn& column) {
  ASSERT_TRUE(column.usable);
  std::vector<std::string> texts;
  for (const NodeId id : r.all_node_ids()) {
    const std::optional<PropertyValue> v = r.node_property_by_key_id(id, key).value();
    std::optional<std::string> text;
    if (v && !v->is_null()) text = *v->get_if<std::string>();
    EXPECT_EQ(text_at(column, id), text) << id.value;
    if (text && std::find(texts.begin(), texts.end(), *text) == texts.end()) texts.push_back(*text);
  }
  EXPECT_EQ(column.texts, texts);
}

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

TEST_F(NodeColumnTest, NumberColumnsSayWhichKindsTheyHold) {
  NodeId gone;
  write([&](WriteTx& tx) {
    node(tx, {"N"}, props({{"ints", i(1)}, {"floats", PropertyValue(-0.0)}, {"mixed", i(2)}}));
    node(tx, {"N"}, props({{"ints", i(-3)}, {"floats", PropertyValue(2.5)}, {"mixed", PropertyValue(2.0)}}));
    gone = node(tx, {"N"}, props({{"none", i(1)}, {"floats", i(4)}}));
  });
  write([&](WriteTx& tx) { ok(tx.delete_node(gone)); });
  ReadTx r = read();
  struct Row {
    const char* key;
    bool ints;
    bool floats;
  };
  for (const Row& row : {Row{"ints", true, false}, Row{"floats", false, true}, Row{"mixed", true, true},
                         Row{"none", false, false}}) {
    SCOPED_TRACE(row.key);
    const auto column = r.node_number_column(key_of(r, row.key));
    ASSERT_NE(column, nullptr);
    ASSERT_TRUE(column->plain);
    EXPECT_EQ(column->has_ints, row.ints);
    EXPECT_EQ(column->has_floats, row.floats);
  }
}

TEST_F(NodeColumnTest, TextColumnCodesEachNodesText) {
  NodeId gone;
  write([&](WriteTx& tx) {
    for (const char* text : {"b", "a", "", "b", "Zürich", "a "}) node(tx, {"N"}, props({{"s", text}}));
    node(tx, {"N"}, props({{"other", "x"}}));
    node(tx, {"N"}, props({{"s", PropertyValue()}}));
    gone = node(tx, {"N"}, props({{"s", "first but deleted"}}));
    node(tx, {"N"}, props({{"s", "last"}, {"int", "x"}, {"list", "x"}}));
    node(tx, {"N"}, props({{"int", i(1)}, {"bool", true}, {"list", PropertyValue(core::PropertyList{})}}));
  });
  write([&](WriteTx& tx) { ok(tx.delete_node(gone)); });
  ReadTx r = read();
  const auto column = r.node_text_column(key_of(r, "s"));
  ASSERT_NE(column, nullptr);
  expect_texts_read_alike(r, key_of(r, "s"), *column);
  EXPECT_EQ(column->texts, (std::vector<std::string>{"b", "a", "", "Zürich", "a ", "last"}));
  // One value that is not a text makes the whole column say so.
  for (const char* name : {"int", "bool", "list"}) {
    const auto other = r.node_text_column(key_of(r, name));
    ASSERT_NE(other, nullptr) << name;
    EXPECT_FALSE(other->usable) << name;
    EXPECT_TRUE(other->codes.empty() && other->texts.empty()) << name;
  }
}

// kMaxTexts distinct texts fit; one more makes the column unusable, whether
// one part meets them all or the merge of many parts does.
TEST_F(NodeColumnTest, TextColumnHoldsAtMostItsCodes) {
  constexpr size_t kMax = NodeTextColumn::kMaxTexts;
  write([&](WriteTx& tx) {
    for (size_t n = 0; n <= kMax; ++n)
      node(tx, {}, props({{"fits", fmt::format("{}", n % kMax)}, {"over", fmt::format("{}", n)}}));
  });
  ReadTx r = read();
  for (const size_t part_ids : {size_t{1000}, std::numeric_limits<size_t>::max()}) {
    SCOPED_TRACE(part_ids);
    parallel::Pool pool(3);
    pool.run([&] {
      const auto fits = graph::build_node_text_column(r, key_of(r, "fits"), size_t{64} << 20, part_ids);
      ASSERT_NE(fits, nullptr);
      EXPECT_TRUE(fits->usable);
      EXPECT_EQ(fits->texts.size(), kMax);
      const auto over = graph::build_node_text_column(r, key_of(r, "over"), size_t{64} << 20, part_ids);
      ASSERT_NE(over, nullptr);
      EXPECT_FALSE(over->usable);
    });
  }
}

// Parts of a few ids on pools of 1, 3 and 8 threads give the column one
// pass on the calling thread gives: texts first met in later parts, ids
// with holes, kinds met in one part only, a value that spoils the column
// in the last part.
TEST_F(NodeColumnTest, PartsGiveTheOnePassColumn) {
  std::vector<NodeId> gone;
  write([&](WriteTx& tx) {
    for (int n = 0; n < 3000; ++n) {
      const PropertyValue x = n == 2100 ? PropertyValue(0.5) : (n % 9 == 0 ? PropertyValue() : i(n % 40));
      const NodeId id = node(tx, {"N"},
                             props({{"s", fmt::format("t{}", (n * n) % 101 + n / 250)},
                                    {"x", x},
                                    {"late", n == 2998 ? i(1) : PropertyValue("a")}}));
      if (n % 7 == 3) gone.push_back(id);
    }
  });
  write([&](WriteTx& tx) {
    for (const NodeId id : gone) ok(tx.delete_node(id));
  });
  ReadTx r = read();
  const size_t kOnePass = std::numeric_limits<size_t>::max();
  const size_t room = size_t{1} << 20;
  const auto texts = graph::build_node_text_column(r, key_of(r, "s"), room, kOnePass);
  const auto numbers = graph::build_node_number_column(r, key_of(r, "x"), room, kOnePass);
  ASSERT_TRUE(texts && numbers);
  expect_texts_read_alike(r, key_of(r, "s"), *texts);
  ASSERT_TRUE(numbers->plain && numbers->has_ints && numbers->has_floats);
  const auto bits = [](const NodeNumberColumn& c) {
    std::vector<uint64_t> out;
    for (const double x : c.values) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
  };
  for (const unsigned threads : {1u, 3u, 8u})
    for (const size_t part_ids : {size_t{1}, size_t{7}, size_t{1000}, graph::kColumnPartIds}) {
      SCOPED_TRACE(fmt::format("{} threads, parts of {}", threads, part_ids));
      parallel::Pool pool(threads);
      pool.run([&] {
        const auto t = graph::build_node_text_column(r, key_of(r, "s"), room, part_ids);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->usable);
        EXPECT_EQ(t->codes, texts->codes);
        EXPECT_EQ(t->texts, texts->texts);
        const auto x = graph::build_node_number_column(r, key_of(r, "x"), room, part_ids);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(x->plain && x->has_ints && x->has_floats);
        EXPECT_EQ(bits(*x), bits(*numbers));
        const auto late = graph::build_node_text_column(r, key_of(r, "late"), room, part_ids);
        ASSERT_NE(late, nullptr);
        EXPECT_FALSE(late->usable);
      });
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

TEST_F(NodeColumnTest, TextColumnIsTheStateOfItsSnapshot) {
  NodeId a;
  write([&](WriteTx& tx) { a = node(tx, {"N"}, props({{"s", "one"}})); });
  ReadTx first = read();
  const uint32_t s = key_of(first, "s");
  const auto one = first.node_text_column(s);
  ASSERT_NE(one, nullptr);
  std::optional<WriteTx> open(manager->begin_write());
  ok(open->set_node_properties(a, props({{"s", "two"}})));
  ReadTx during = read();
  EXPECT_EQ(during.node_text_column(s), one);
  open->commit();
  open.reset();
  ReadTx second = read();
  const auto two = second.node_text_column(s);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(text_at(*two, a), "two");
  EXPECT_EQ(text_at(*one, a), "one");
  EXPECT_EQ(first.node_text_column(s), nullptr) << "older than the kept columns";
  EXPECT_EQ(read().node_text_column(s), two);
}

// Every node's hash in `hashes` is that of its text as the reader reads it
// node by node, kNotText where the value is no text.
void expect_hashes_read_alike(const ReadTx& r, uint32_t key, const graph::NodeTextHashes& hashes) {
  using graph::NodeTextHashes;
  for (const NodeId id : r.all_node_ids()) {
    const std::optional<PropertyValue> v = r.node_property_by_key_id(id, key).value();
    const std::string* text = v ? v->get_if<std::string>() : nullptr;
    const uint32_t got = id.value < hashes.hashes.size() ? hashes.hashes[id.value] : NodeTextHashes::kNotText;
    EXPECT_EQ(got, text ? NodeTextHashes::text_hash(*text) : NodeTextHashes::kNotText) << id.value;
  }
}

// Text hashes and label lists: what the reader reads node by node, in parts
// on any pool as in one pass, shared by the readers of one snapshot, and
// that snapshot's state whatever a writer did before or after.
TEST_F(NodeColumnTest, TextHashesAndLabelListsAreTheStateOfTheirSnapshot) {
  NodeId a;
  std::vector<NodeId> gone;
  write([&](WriteTx& tx) {
    a = node(tx, {"N"}, props({{"s", "one"}}));
    for (int n = 0; n < 2000; ++n) {
      const PropertyValue s = n % 11 == 0   ? i(n)
                              : n % 13 == 0 ? PropertyValue()
                              : n % 17 == 0 ? PropertyValue("__cypher_date:2024-01-31")
                                            : PropertyValue(fmt::format("t{}", n % 300));
      PropertyMap p = n % 19 == 0 ? props({{"other", i(1)}}) : props({{"s", s}});
      const NodeId id = n % 3 == 0 ? node(tx, {"M"}, std::move(p)) : node(tx, {"N"}, std::move(p));
      if (n % 7 == 3) gone.push_back(id);
    }
  });
  write([&](WriteTx& tx) {
    for (const NodeId id : gone) ok(tx.delete_node(id));
  });
  ReadTx first = read();
  const uint32_t s = key_of(first, "s");
  const auto one = first.node_text_hashes(s);
  const auto n_one = first.label_node_ids("N");
  ASSERT_TRUE(one && n_one);
  expect_hashes_read_alike(first, s, *one);
  EXPECT_EQ(n_one->ids, first.nodes_by_label("N"));
  EXPECT_EQ(first.label_node_ids("M")->ids, first.nodes_by_label("M"));
  EXPECT_TRUE(first.label_node_ids("Nobody")->ids.empty());
  for (const unsigned threads : {1u, 3u, 8u})
    for (const size_t part_ids : {size_t{1}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE(fmt::format("{} threads, parts of {}", threads, part_ids));
      parallel::Pool pool(threads);
      pool.run([&] {
        const auto h = graph::build_node_text_hashes(first, s, size_t{1} << 20, part_ids);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->hashes, one->hashes);
      });
    }
  EXPECT_EQ(graph::build_node_text_hashes(first, s, 100), nullptr) << "past its room";

  std::optional<WriteTx> open(manager->begin_write());
  ok(open->set_node_properties(a, props({{"s", "two"}})));
  ok(open->remove_label(a, "N"));
  ReadTx during = read();
  EXPECT_EQ(during.node_text_hashes(s), one);
  EXPECT_EQ(during.label_node_ids("N"), n_one);
  open->commit();
  open.reset();
  ReadTx second = read();
  const auto two = second.node_text_hashes(s);
  const auto n_two = second.label_node_ids("N");
  ASSERT_TRUE(two && n_two);
  expect_hashes_read_alike(second, s, *two);
  EXPECT_EQ(n_two->ids, second.nodes_by_label("N"));
  EXPECT_EQ(n_two->ids.size() + 1, n_one->ids.size());
  expect_hashes_read_alike(first, s, *one);
  EXPECT_EQ(first.node_text_hashes(s), nullptr) << "older than the kept columns";
  EXPECT_EQ(first.label_node_ids("N"), nullptr);
}

// Readers on many threads ask for columns of both kinds while a writer
// commits: each column holds what its reader reads node by node.
TEST_F(NodeColumnTest, ReadersBesideAWriterGetTheirSnapshotsColumn) {
  std::vector<NodeId> ids;
  write([&](WriteTx& tx) {
    for (int n = 0; n < 200; ++n)
      ids.push_back(node(tx, {"N"}, props({{"k", i(n)}, {"s", fmt::format("v{}", n % 5)}})));
  });
  const uint32_t k = key_of(read(), "k");
  const uint32_t s = key_of(read(), "s");
  constexpr int kRounds = 20;
  std::atomic<int> mismatches{0};
  std::atomic<int> built{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 1; round <= kRounds; ++round) {
      WriteTx tx = manager->begin_write();
      for (size_t n = 0; n < ids.size(); n += 7)
        ok(tx.set_node_properties(ids[n], props({{"k", i(round)}, {"s", fmt::format("r{}", round)}})));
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
        const auto texts = r.node_text_column(s);
        if (texts == nullptr) continue;
        for (const NodeId id : ids) {
          const std::optional<PropertyValue> v = r.node_property_by_key_id(id, s).value();
          if (!v || text_at(*texts, id) != *v->get_if<std::string>()) ++mismatches;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The newest snapshot any reader took has a column at least.
  EXPECT_GT(built.load(), 0);
}

// Sets the columns' process-wide budget for one test.
struct ColumnBudget {
  explicit ColumnBudget(uint64_t bytes) { NodeColumnCache::set_budget(bytes); }
  ~ColumnBudget() { NodeColumnCache::set_budget(0); }
  ColumnBudget(const ColumnBudget&) = delete;
  ColumnBudget& operator=(const ColumnBudget&) = delete;
};

// The cache alone, with builders that report the room they were given.
TEST(NodeColumnCache, KeepsOneStampWithinTheBudget) {
  NodeColumnCache cache;
  constexpr size_t kBudget = size_t{128} << 20;
  const ColumnBudget budget(kBudget);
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

// Text columns share the stamp and the budget with number columns, and are
// kept apart from them by kind.
TEST(NodeColumnCache, TextsShareTheStampAndTheBudget) {
  NodeColumnCache cache;
  constexpr size_t kBudget = size_t{128} << 20;
  const ColumnBudget budget(kBudget);
  size_t room = 0;
  const auto texts_of = [&](size_t bytes) {
    return [&room, bytes](size_t max_bytes) {
      room = max_bytes;
      auto column = std::make_shared<NodeTextColumn>();
      column->codes.reserve(bytes / sizeof(uint16_t));
      return std::shared_ptr<const NodeTextColumn>(column);
    };
  };
  const auto numbers = cache.get(1, 10, [](size_t) {
    auto column = std::make_shared<NodeNumberColumn>();
    column->values.reserve(kBudget / 2 / sizeof(double));
    return std::shared_ptr<const NodeNumberColumn>(column);
  });
  const auto texts = cache.get_texts(1, 10, texts_of(kBudget / 4));
  EXPECT_EQ(room, kBudget - kBudget / 2);
  EXPECT_EQ(cache.bytes(), kBudget / 2 + kBudget / 4);
  EXPECT_EQ(cache.get_texts(1, 10, texts_of(8)), texts);
  EXPECT_NE(cache.get_texts(2, 10, texts_of(kBudget / 2)), nullptr);
  EXPECT_EQ(room, kBudget / 4);
  EXPECT_EQ(cache.bytes(), kBudget / 2 + kBudget / 4) << "over the room: served, not kept";
  EXPECT_EQ(cache.get_texts(1, 9, texts_of(8)), nullptr);
  EXPECT_NE(cache.get_texts(1, 11, texts_of(64)), texts);
  EXPECT_EQ(cache.bytes(), 64u);
  EXPECT_EQ(cache.get(1, 10, [](size_t) { return std::shared_ptr<const NodeNumberColumn>(); }), nullptr);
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
  // A text column's room holds its codes and its texts.
  write([&](WriteTx& tx) { node(tx, {"N"}, props({{"s", std::string(100, 'x')}})); });
  ReadTx w = read();
  const uint32_t s = key_of(w, "s");
  const auto texts = graph::build_node_text_column(w, s, size_t{1} << 20);
  ASSERT_NE(texts, nullptr);
  EXPECT_EQ(graph::build_node_text_column(w, s, texts->bytes() - 1), nullptr);
  EXPECT_NE(graph::build_node_text_column(w, s, texts->bytes()), nullptr);
  EXPECT_EQ(graph::build_node_text_column(w, s, 10 * sizeof(uint16_t)), nullptr);
}

}  // namespace
}  // namespace core::tx::tests::node_column_test
