/*
 * Tests pin down how query rows are stored: single cells, the buffers behind a row, and the layout
 * that ties names to slots. Cells are compared through their debug text after being turned back
 * into values, while box sharing and buffer reuse are checked by comparing addresses. The row pool
 * belongs to the calling thread, so tests that count pooled buffers or expect an exact capacity
 * run on a new thread, where buffers left by earlier tests cannot change the numbers. Layout tests
 * declare names in order and read back slots, kinds and names, and the last one carries values
 * from a row to a named map and back.
 */
#include "cypher/frame/frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "cypher/parser/parse.h"
#include "cypher/tests/value_builders.h"

namespace cypher::frame::tests::frame_test {
namespace {

using cypher::value_builders::L;

// Runs `body` on a fresh thread, whose row pool starts empty.
template <typename F>
void on_fresh_thread(F body) {
  // The join returns only after the thread's own thread_local objects are destroyed, so a fault in
  // their destructors shows up inside the test that caused it.
  std::thread t(body);
  t.join();
}

// Six cases fit inside the cell and five need a box. A path built from a value is boxed even with
// a single node; the inline one-hop form comes from one_hop_path.
TEST(FrameValue, InlineAndBoxedKinds) {
  const CypherEdgeRef ref{core::EdgeId{9}, core::EdgeTypeId{4}, core::NodeId{1}, core::NodeId{2}};
  const std::pair<CypherValue, FrameValue::Kind> cases[] = {
      {CypherValue(), FrameValue::Kind::Null},
      {true, FrameValue::Kind::Bool},
      {-7, FrameValue::Kind::Integer},
      {2.5, FrameValue::Kind::Float},
      {core::NodeId{5}, FrameValue::Kind::NodeRef},
      {ref, FrameValue::Kind::EdgeRef},
      {CypherValue(CypherNode{core::NodeId{5}, {"A"}, {}}), FrameValue::Kind::Boxed},
      {"text", FrameValue::Kind::Boxed},
      {L({1, 2}), FrameValue::Kind::Boxed},
      {CypherPath{{core::NodeId{1}}, {}}, FrameValue::Kind::Boxed},
      {CypherDuration{1, 2, 3}, FrameValue::Kind::Boxed},
  };
  for (const auto& [value, kind] : cases) {
    const std::string text = value.fmt_debug();
    FrameValue cell = FrameValue::from_value(value);
    EXPECT_EQ(cell.kind(), kind) << text;
    EXPECT_EQ(cell.to_value().fmt_debug(), text);
    // The original is overwritten before the copy is read, so a copy that merely borrowed the box
    // would fail here.
    FrameValue copy = cell;
    cell = FrameValue();
    EXPECT_EQ(copy.to_value().fmt_debug(), text);
  }
}

// A one-hop path keeps the order of travel apart from the stored direction of its edge. Nodes read
// 1 then 2 in both runs; with forward false the edge becomes source 2, target 1.
TEST(FrameValue, OneHopPathFollowsTheRelationshipsDirection) {
  for (bool forward : {true, false}) {
    const FrameValue cell = FrameValue::one_hop_path(
        {core::NodeId{1}, core::NodeId{2}, core::EdgeId{7}, core::EdgeTypeId{3}, forward});
    const CypherValue path = cell.to_value();
    ASSERT_EQ(path.kind(), CypherValue::Kind::Path);
    const CypherEdgeRef edge = path.as_path().edges.at(0).as_edge_ref();
    EXPECT_EQ(path.as_path().nodes.at(0).as_node_ref(), core::NodeId{1});
    EXPECT_EQ(path.as_path().nodes.at(1).as_node_ref(), core::NodeId{2});
    EXPECT_EQ(edge.id, core::EdgeId{7});
    EXPECT_EQ(edge.edge_type_id, core::EdgeTypeId{3});
    EXPECT_EQ(edge.source, forward ? core::NodeId{1} : core::NodeId{2});
    EXPECT_EQ(edge.target, forward ? core::NodeId{2} : core::NodeId{1});
  }
}

// The expanding operators write references into cells of a copied row in
// place: whatever the cell held (a boxed value is freed), it reads as the
// cell from_value makes.
TEST(FrameValue, ReferencesWrittenInPlaceReplaceAnyCell) {
  const CypherEdgeRef edge{core::EdgeId{9}, core::EdgeTypeId{4}, core::NodeId{1}, core::NodeId{2}};
  // Starting contents cover an empty cell, a scalar, a box, an edge reference and an inline path,
  // so leftovers of a wider form would show after a narrower one is written over them.
  const FrameValue before[] = {
      FrameValue(),
      FrameValue::from_value(int64_t{3}),
      FrameValue::from_value(L({1, "boxed"})),
      FrameValue::from_value(edge),
      FrameValue::one_hop_path(
          {core::NodeId{1}, core::NodeId{2}, core::EdgeId{7}, core::EdgeTypeId{3}, false}),
  };
  for (const FrameValue& old : before) {
    // Each write goes to a copy, so for the list entry the overwrite must give up one share of the
    // box and leave the array's own share intact for the second copy.
    FrameValue node = old;
    node.set_node_ref(core::NodeId{5});
    EXPECT_EQ(node.kind(), FrameValue::Kind::NodeRef);
    EXPECT_EQ(node.to_value().fmt_debug(), FrameValue::from_value(core::NodeId{5}).to_value().fmt_debug());
    FrameValue rel = old;
    rel.set_edge_ref(edge.id, edge.edge_type_id.value, edge.source, edge.target);
    EXPECT_EQ(rel.kind(), FrameValue::Kind::EdgeRef);
    EXPECT_EQ(rel.to_value().fmt_debug(), FrameValue::from_value(edge).to_value().fmt_debug());
  }
}

TEST(RowPool, EmptyPoolAllocatesExactlyTheWidth) {
  on_fresh_thread([] {
    Frame none = take_row_sized(0);
    EXPECT_EQ(none.capacity(), 0u);
    Frame plain = take_row();
    EXPECT_EQ(plain.capacity(), 0u);
    Frame row = take_row_sized(5);
    EXPECT_EQ(row.size(), 5u);
    EXPECT_EQ(row.capacity(), 5u);
    for (const auto& cell : row.cells()) EXPECT_TRUE(cell.is_null());
  });
}

// Width and capacity differ once a buffer is reused: a request for 2 cells is served by the buffer
// of 3, with size 2 and capacity 3.
TEST(RowPool, RecyclesLastInFirstOutAndClearsCells) {
  on_fresh_thread([] {
    const FrameValue* first_buffer;
    {
      Frame row = take_row_sized(3);
      row[0] = FrameValue::from_value(L({"a value that is boxed and must be freed"}));
      row[2] = FrameValue::from_value(1);
      first_buffer = row.cells().data();
    }  // released: cells freed, buffer pooled
    EXPECT_EQ(pooled_rows(), 1u);
    Frame again = take_row_sized(2);
    // The same address proves reuse. Cell 0 held a list in the earlier row, so the null check
    // below shows that old contents do not leak into the next row.
    EXPECT_EQ(again.cells().data(), first_buffer);
    EXPECT_EQ(again.capacity(), 3u);
    for (const auto& cell : again.cells()) EXPECT_TRUE(cell.is_null());
    EXPECT_EQ(pooled_rows(), 0u);

    // A bigger width grows the pooled buffer.
    return_row(std::move(again));
    // The pool now offers a buffer of 3 cells for a width of 10. The address is left unchecked
    // because growing may move the buffer.
    Frame wide = take_row_sized(10);
    EXPECT_EQ(wide.size(), 10u);
  });
}

// Rows must be alive together for this to work: taken and released one by one, they would keep
// reusing one buffer and never reach the limit.
TEST(RowPool, HoldsAtMostTheLimit) {
  on_fresh_thread([] {
    {
      std::vector<Frame> rows;
      for (size_t i = 0; i < kRowPoolLimit + 1; ++i) rows.push_back(take_row_sized(1));
    }
    EXPECT_EQ(pooled_rows(), kRowPoolLimit);
    return_row(take_row_sized(4));  // reuses a pooled buffer, which goes back
    EXPECT_EQ(pooled_rows(), kRowPoolLimit);
    return_row(Frame(std::vector<FrameValue>(2)));  // one more than the pool takes: freed
    EXPECT_EQ(pooled_rows(), kRowPoolLimit);
  });
}

TEST(RowPool, BuffersMoveBetweenThreads) {
  Frame row = take_row_sized(2);
  row[1] = FrameValue::from_value("boxed");
  // The lambda is mutable because a captured row is const otherwise and could not be moved out.
  std::thread t([row = std::move(row)]() mutable {
    Frame mine = std::move(row);
    return_row(std::move(mine));
    // The buffer joins the pool of the thread that releases it, not the one that allocated it:
    // this thread took no row itself, yet its pool counts one.
    EXPECT_EQ(pooled_rows(), 1u);
  });
  t.join();
}

// A row released by a thread-local destructor after the pool's own (at
// thread exit) frees its buffer instead of touching the destroyed pool.
TEST(RowPool, RowsReleasedAfterThePoolAtThreadExit) {
  on_fresh_thread([] {
    thread_local Frame held;  // constructed before the pool, destroyed after it
    // The declaration of held must run before this first use of the pool, since thread_local
    // objects are destroyed in reverse order of construction. Nothing is asserted; a failure would
    // be a crash or a sanitizer report at thread exit.
    held = take_row_sized(3);
    held[0] = FrameValue::from_value("boxed until thread exit");
  });
}

// Copies share a boxed value; each copy keeps it while the others are
// overwritten or dropped, on whichever thread.
TEST(FrameValue, CopiesShareABoxedValueUntilTheLastGoes) {
  // The cell lives on the heap so that it can be destroyed on its own, later, while the copy goes
  // on.
  auto cell = std::make_unique<FrameValue>(FrameValue::from_value(L({1, "shared"})));
  FrameValue copy = *cell;
  EXPECT_EQ(&copy.boxed(), &cell->boxed());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&copy] {
      for (int i = 0; i < 2000; ++i) {
        // The threads only read the shared cell, but every round takes and drops shares of its one
        // box. Overwriting mine leaves other as this round's holder, so the list must still have 2
        // elements.
        FrameValue mine = copy;
        FrameValue other;
        other = mine;
        mine = FrameValue::from_value(i);
        EXPECT_EQ(other.boxed().as_list().size(), 2u);
      }
    });
  for (std::thread& t : threads) t.join();
  // With the first holder gone, copy is the last one left. One share released too many in the
  // 8,000 rounds above could have freed the list by now.
  cell.reset();
  EXPECT_EQ(copy.to_value().fmt_debug(), "List([Integer(1), String(\"shared\")])");
  FrameValue moved = std::move(copy);
  // A moved-from cell can be assigned again. Both cells then share the box, and turning one into a
  // node reference must not disturb the other.
  copy = moved;
  moved.set_node_ref(core::NodeId{1});
  EXPECT_EQ(copy.to_value().fmt_debug(), "List([Integer(1), String(\"shared\")])");
}

TEST(Frame, CloneAndRowFromIterKeepTheirValues) {
  Frame row = take_row_sized(2);
  row[0] = FrameValue::from_value(L({1, "x"}));
  row[1] = FrameValue::from_value(3);
  Frame copy = row.clone();
  // Cloning copies cells, not what they box: both rows point at the same list until one of them is
  // overwritten.
  EXPECT_EQ(&copy[0].boxed(), &row[0].boxed());
  row[0] = FrameValue();
  EXPECT_EQ(copy[0].to_value().fmt_debug(), "List([Integer(1), String(\"x\")])");
  EXPECT_EQ(copy[1].as_int(), 3);
  Frame part = row_from_iter(std::span(copy.cells()).first(1));
  EXPECT_EQ(part.size(), 1u);
  EXPECT_EQ(part[0].to_value().fmt_debug(), "List([Integer(1), String(\"x\")])");
}

// Resizing keeps the cells that stay (boxed ones included, also when the
// buffer grows), releases the cut ones and adds null cells.
TEST(Frame, ResizeKeepsReleasesAndAddsNullCells) {
  on_fresh_thread([] {
    Frame row = take_row_sized(2);
    row[0] = FrameValue::from_value(L({1, "kept"}));
    row[1] = FrameValue::from_value(4);
    row.resize(5);
    ASSERT_EQ(row.size(), 5u);
    // Growth goes to exactly the width asked for, 2 to 5, with no spare cells.
    EXPECT_EQ(row.capacity(), 5u);
    EXPECT_EQ(row[0].to_value().fmt_debug(), L({1, "kept"}).fmt_debug());
    EXPECT_EQ(row[1].as_int(), 4);
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(row[i].is_null());
    row[3] = FrameValue::from_value("cut, and freed");
    row.resize(1);
    ASSERT_EQ(row.size(), 1u);
    // Shrinking drops cells but keeps the buffer, so capacity stays 5 while size falls to 1.
    EXPECT_EQ(row.capacity(), 5u);
    EXPECT_EQ(row[0].to_value().fmt_debug(), L({1, "kept"}).fmt_debug());

    Frame none;
    // A row without a buffer stays without one at width 0, and gets its first only when cells are
    // needed.
    none.resize(0);
    EXPECT_EQ(none.capacity(), 0u);
    none.resize(2);
    EXPECT_EQ(none.size(), 2u);
    EXPECT_TRUE(none[1].is_null());

    std::vector<FrameValue> cells;
    cells.push_back(FrameValue::from_value("boxed"));
    cells.push_back(FrameValue::from_value(2.5));
    const Frame made(std::move(cells));
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made.capacity(), 2u);
    EXPECT_EQ(made[0].to_value().as_string(), "boxed");
    EXPECT_EQ(made[1].as_float(), 2.5);
    EXPECT_EQ(Frame(std::vector<FrameValue>()).capacity(), 0u);
  });
}

TEST(FrameLayout, DeclareKeepsTheFirstSlot) {
  FrameLayout layout;
  EXPECT_FALSE(layout.slot_of("a"));
  layout.declare("a", 1);
  layout.declare("b", 4);
  // A repeated name changes neither slot nor kind: the 6 is dropped, leaving width 2 and kinds 1
  // and 4.
  layout.declare("a", 6);
  EXPECT_EQ(layout.width(), 2u);
  EXPECT_EQ(layout.slot_of("a"), 0u);
  EXPECT_EQ(layout.slot_of("b"), 1u);
  EXPECT_EQ(layout.kinds(), (std::vector<uint8_t>{1, 4}));
  EXPECT_FALSE(layout.slot_of("c"));

  ValueMap map;
  map.emplace("x", 1);
  map.emplace("y", 2);
  FrameLayout from = FrameLayout::from_map(map);
  EXPECT_EQ(from.width(), 2u);
  // Only presence is checked, so the test does not depend on the order in which the map yields its
  // names.
  EXPECT_TRUE(from.slot_of("x") && from.slot_of("y"));
  EXPECT_EQ(from.kinds(),
            (std::vector<uint8_t>{FrameLayout::kDeclaredSlotKind, FrameLayout::kDeclaredSlotKind}));
}

// Parses the text as the sole item of a RETURN and gives the layout's names in slot order. The
// name n is declared beforehand, standing for a variable already in scope. A failed parse yields
// an empty list, which matches no expected one.
std::vector<std::string> expr_variables(std::string_view expr_text) {
  auto parsed = parser::parse(std::string("RETURN ") + std::string(expr_text));
  EXPECT_TRUE(parsed) << expr_text;
  if (!parsed) return {};
  const auto& query = std::get<ast::Statement::Query>(parsed->statement.value);
  const auto& items =
      std::get<ast::ProjectionItems::Explicit>(query.first.final_part.return_clause->items.value);
  FrameLayout layout;
  layout.declare("n", 0);
  layout.add_expr_variables(items.items.at(0).expr);
  return layout.names();
}

TEST(FrameLayout, VariablesThatExpressionsIntroduce) {
  using V = std::vector<std::string>;
  // Expected names are in slot order, so the cases also fix the order of the walk: an outer
  // variable comes before those nested in its list, and the accumulator before the loop variable.
  // Two comprehensions using x share one slot.
  const std::pair<std::string_view, V> cases[] = {
      {"reduce(acc = 0, x IN [1, 2] | acc + x)", {"n", "acc", "x"}},
      {"[x IN [y IN [1] | y] WHERE x > 0 | [z IN [x] | z]]", {"n", "x", "y", "z"}},
      {"all(a IN [1] WHERE any(b IN [a] WHERE b = a))", {"n", "a", "b"}},
      {"[n IN [1] | n]", {"n"}},  // an existing name keeps its slot
      {"[x IN [1] | x] + [x IN [2] | x]", {"n", "x"}},
      {"CASE WHEN none(c IN [1] WHERE c) THEN single(d IN [1] WHERE d) ELSE [e IN [1]] END",
       {"n", "c", "d", "e"}},
      {"f([x IN [1]], {k: [y IN [1]]})[reduce(s = 0, t IN [1] | s)]", {"n", "x", "y", "s", "t"}},
      {"[x IN [1]][0..size([y IN [1]])]", {"n", "x", "y"}},
      {"n {.a, .b}", {"n"}},
      {"[p = (n)-->(m) | [q IN [1] | q]]", {"n"}},  // pattern comprehensions are not entered
      {"EXISTS { MATCH (a) WHERE [r IN [1] | r] = [] }", {"n"}},
      {"COUNT { (a)-->(b) }", {"n"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expr_variables(text), want) << text;
}

TEST(Frame, ConversionsToAndFromNamedRows) {
  FrameLayout layout;
  for (const char* name : {"a", "b", "c"}) layout.declare(name, FrameLayout::kDeclaredSlotKind);

  Frame row = take_row_sized(4);  // wider than the layout: the extra cell is ignored
  row[0] = FrameValue::from_value("x");
  row[2] = FrameValue::from_value(core::NodeId{3});
  row[3] = FrameValue::from_value(99);
  ValueMap map = frame_to_map(row.cells(), layout.names());
  // Null cells are left out of the map: of three named cells only a and c are set, so b is absent
  // rather than present as null.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a").as_string(), "x");
  EXPECT_FALSE(map.contains("b"));
  EXPECT_EQ(map.at("c").as_node_ref(), core::NodeId{3});

  map.emplace("unknown", 5);
  map.erase("a");
  // The layout decides the result's shape. A name it lacks is skipped, a name the map lacks
  // becomes a null cell, and the width is 3 although the original row had 4 cells.
  Frame back = frame_from_map(map, layout);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_TRUE(back[0].is_null());
  EXPECT_TRUE(back[1].is_null());
  EXPECT_EQ(back[2].as_node_ref(), core::NodeId{3});
}

}  // namespace
}  // namespace cypher::frame::tests::frame_test
