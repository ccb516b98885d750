// The block filter against run_predicate node by node: the same kept nodes
// in the same order and the same first error, for comparisons it answers
// from the stored integers and for every other predicate, over stored values
// of every kind, missing nodes and repeated ids, on the store and on a read
// transaction whose nodes changed after its snapshot.

#include "cypher/eval/bytecode/node_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>

#include "core/tx/read_tx.h"
#include "core/tx/tx_manager.h"
#include "core/tx/write_tx.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/query_state.h"
#include "cypher/eval/tests/eval_fixture.h"

namespace cypher::eval::bytecode::tests::node_filter_test {
namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using eval::testing::parse_expr;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// What the filter must give: run_predicate row by row, up to the first error.
struct Answer {
  std::vector<NodeId> kept;
  std::optional<std::string> error;
};

Answer one_by_one(const Program& program, size_t slot, size_t width, std::span<const NodeId> ids,
                  const core::graph::GraphAccess& graph) {
  Answer out;
  frame::Frame row = frame::take_row_sized(width);
  for (const NodeId id : ids) {
    row[slot] = frame::FrameValue::from_value(CypherValue(id));
    const QueryExpected<bool> holds = run_predicate(program, row, graph);
    if (!holds) {
      out.error = holds.error().message();
      break;
    }
    if (*holds) out.kept.push_back(id);
  }
  return out;
}

// The filter over `ids` in calls of `block` ids, stopping at the first error.
Answer in_blocks(const Program& program, size_t slot, size_t width, std::span<const NodeId> ids, size_t block,
                 const core::graph::GraphAccess& graph, const FilterColumns* columns = nullptr) {
  Answer out;
  for (size_t begin = 0; begin < ids.size(); begin += block) {
    const QueryExpected<void> done =
        filter_node_ids(program, slot, width, ids.subspan(begin, std::min(block, ids.size() - begin)), graph,
                        out.kept, columns);
    if (!done) {
      out.error = done.error().message();
      break;
    }
  }
  return out;
}

// Every stored kind under "v", integers around the constants the tests
// compare with, and "w" on some nodes.
std::vector<PropertyMap> property_lists() {
  std::vector<PropertyMap> out;
  for (const int64_t v : {kMin, kMin + 1, int64_t{-6}, int64_t{-5}, int64_t{-1}, int64_t{0}, int64_t{4},
                          int64_t{5}, int64_t{6}, int64_t{300}, int64_t{70000}, kMax - 1, kMax})
    out.push_back(PropertyMap({{"v", PropertyValue(v)}}));
  for (const double f :
       {5.0, 4.5, -0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    out.push_back(PropertyMap({{"v", PropertyValue(f)}}));
  out.push_back(PropertyMap({{"v", PropertyValue("5")}}));
  out.push_back(PropertyMap({{"v", PropertyValue("x")}}));
  out.push_back(PropertyMap({{"v", PropertyValue("")}}));
  out.push_back(PropertyMap({{"v", PropertyValue("__cypher_date:2024-01-31")}}));
  out.push_back(PropertyMap({{"v", PropertyValue(true)}}));
  out.push_back(PropertyMap({{"v", PropertyValue(std::vector<PropertyValue>{PropertyValue(int64_t{5})})}}));
  out.push_back(PropertyMap({{"w", PropertyValue(int64_t{5})}}));
  out.push_back(PropertyMap());
  out.push_back(
      PropertyMap({{"name", PropertyValue("a long name before the key")}, {"v", PropertyValue(int64_t{5})}}));
  out.push_back(PropertyMap({{"v", PropertyValue(int64_t{7})}, {"w", PropertyValue(int64_t{-2})}}));
  return out;
}

const char* const kPredicates[] = {
    // Answered from the stored integers.
    "n.v = 5", "n.v <> 5", "n.v < 5", "n.v <= 5", "n.v > 5", "n.v >= 5", "5 = n.v", "5 <> n.v", "5 < n.v",
    "5 <= n.v", "5 > n.v", "5 >= n.v", "n.v > -9223372036854775807 - 1", "n.v >= $p", "$p > n.v",
    "n.v = $big", "n.never > 1",
    // The comparison shape with a value that is not an integer.
    "n.v = 5.0", "n.v < 4.5", "n.v > '4'", "n.v = null", "n.v >= $f", "n.v < $s", "n.v = $absent",
    // Equalities with a text: from the stored bytes, or the handle's hashes.
    "n.v = '5'", "'x' = n.v", "n.v = $s", "n.v = ''", "n.name = 'a long name before the key'",
    "n.v = '__cypher_date:2024-01-31'", "n.never = 'x'",
    // Other shapes.
    "n.v + 1 > 6", "n.v > 5 AND n.w < 0", "n.v IN [5, 6]", "NOT n.v IN ['5']", "n.v IS NULL", "n.v",
    "10 / (n.v - 5) > 1", "n.v % 0 = 1", "-n.v < 0", "m.v > 5", "m IS NULL"};

class NodeFilter : public ::testing::Test {
 protected:
  NodeFilter() {
    const std::vector<PropertyMap> lists = property_lists();
    const std::string_view labels[] = {"N"};
    std::mt19937 rng(7);
    for (size_t i = 0; i < 1500; ++i) {
      const NodeId id = store.create_node(labels, lists[rng() % lists.size()]).value();
      ids.push_back(id);
      // Runs of one id, as a scan of several labels can repeat one.
      if (rng() % 50 == 0) ids.push_back(id);
    }
    context = std::make_shared<frame::QueryContext>(ValueMap{{"p", CypherValue(int64_t{5})},
                                                             {"big", CypherValue(kMax)},
                                                             {"f", CypherValue(4.5)},
                                                             {"s", CypherValue("x")}});
  }

  // Every predicate over `order`, in blocks of several sizes, on `graph`.
  void expect_same_answers(const core::graph::GraphAccess& graph, std::span<const NodeId> order) {
    frame::FrameLayout layout;
    layout.declare("n", 0);
    layout.declare("m", 0);
    const size_t n = *layout.slot_of("n");
    frame::QueryContextScope scope(context);
    for (const char* text : kPredicates) {
      const std::optional<Program> program = compile(parse_expr(text), layout);
      ASSERT_TRUE(program) << text;
      const Answer want = one_by_one(*program, n, layout.width(), order, graph);
      // Without columns, with the handle's own (a read transaction keeps
      // text hashes), and with hashes that all collide with the text's:
      // equal hashes must be confirmed by the stored bytes.
      const FilterColumns kept = filter_columns(*program, n, graph);
      FilterColumns colliding = kept;
      if (const std::optional<PropertyComparison> c = property_comparison(*program);
          c && kept.text_hashes != nullptr) {
        const CypherValue value = c->load == Opcode::LoadConst
                                      ? program->constants[c->value]
                                      : *eval::get_param(program->param_names[c->value]);
        auto all_equal = std::make_shared<core::graph::NodeTextHashes>();
        all_equal->hashes.assign(kept.text_hashes->hashes.size(),
                                 core::graph::NodeTextHashes::text_hash(value.as_string()));
        colliding.text_hashes = std::move(all_equal);
      }
      const std::array<const FilterColumns*, 3> each{nullptr, &kept, &colliding};
      for (const FilterColumns* columns : each)
        for (const size_t block : {size_t{1}, size_t{7}, size_t{1024}, order.size()}) {
          const Answer got = in_blocks(*program, n, layout.width(), order, block, graph, columns);
          EXPECT_EQ(got.kept, want.kept) << text << " in blocks of " << block;
          EXPECT_EQ(got.error, want.error) << text << " in blocks of " << block;
        }
    }
  }

  core::graph::GraphStore store;
  std::vector<NodeId> ids;
  std::shared_ptr<frame::QueryContext> context;
};

TEST_F(NodeFilter, IntegerComparisonsAreRecognised) {
  frame::FrameLayout layout;
  layout.declare("n", 0);
  for (const char* text : {"n.v = 5", "5 > n.v", "n.v >= $p", "$p <> n.v", "n.v < 5.0", "n.v = 'x'"})
    EXPECT_TRUE(property_comparison(*compile(parse_expr(text), layout))) << text;
  for (const char* text :
       {"n.v", "n.v + 1 > 5", "n.v > n.w", "5 > 4", "n.v > 5 AND true", "NOT n.v IN ['a']"})
    EXPECT_FALSE(property_comparison(*compile(parse_expr(text), layout))) << text;
  const PropertyComparison mirrored = *property_comparison(*compile(parse_expr("5 > n.v"), layout));
  EXPECT_EQ(mirrored.op, Opcode::Lt);
  EXPECT_EQ(mirrored.load, Opcode::LoadConst);
}

TEST_F(NodeFilter, SameAnswersAsOneByOne) { expect_same_answers(store, ids); }

// A node that is gone fails the general road with "deleted entity access";
// the blocks keep the nodes before it and return that error.
TEST_F(NodeFilter, MissingNodesFailWhereTheGeneralRoadFails) {
  std::vector<NodeId> order(ids.begin(), ids.begin() + 900);
  order.insert(order.begin() + 700, NodeId{999'999});
  expect_same_answers(store, order);
}

// A read transaction reads changed nodes as of its snapshot: changed,
// removed and added after it began.
TEST_F(NodeFilter, ReadTransactionsAnswerAsOfTheirSnapshot) {
  core::tx::TxManager manager(std::move(store));
  auto reader = manager.begin_read();
  ASSERT_TRUE(reader);
  {
    core::tx::WriteTx writer = manager.begin_write();
    for (size_t i = 0; i < ids.size(); i += 3)
      ASSERT_TRUE(writer.set_node_properties(ids[i], PropertyMap({{"v", PropertyValue(int64_t{6})}})));
    const std::string_view labels[] = {"N"};
    ASSERT_TRUE(writer.create_node(labels, PropertyMap({{"v", PropertyValue(int64_t{9})}})));
    writer.commit();
  }
  expect_same_answers(*reader, ids);
  auto later = manager.begin_read();
  ASSERT_TRUE(later);
  expect_same_answers(*later, later->all_node_ids());
  // The newest snapshot keeps the hashes of a text equality's key (an
  // older one reads the nodes' lists); other shapes take none.
  frame::FrameLayout layout;
  layout.declare("n", 0);
  frame::QueryContextScope scope(context);
  EXPECT_NE(filter_columns(*compile(parse_expr("n.v = $s"), layout), 0, *later).text_hashes, nullptr);
  EXPECT_EQ(filter_columns(*compile(parse_expr("n.v = $s"), layout), 0, *reader).text_hashes, nullptr);
  EXPECT_EQ(filter_columns(*compile(parse_expr("n.v = 5"), layout), 0, *later).text_hashes, nullptr);
}

}  // namespace
}  // namespace cypher::eval::bytecode::tests::node_filter_test
