#include "cypher/operators/expand/expand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "core/platform/clock.h"
#include "core/tx/tx_manager.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/morsel_input.h"
#include "cypher/operators/scan/all_nodes_scan.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::expand::tests::expand_test {
namespace {

using namespace operators::testing;
using namespace value_builders;
using core::graph::Direction;
using core::graph::GraphStore;

// a-[T]->b, a-[U]->c, c-[T]->a, a-[T]->a, b-[T]->c. Rows are (s, r, t, o):
// start, relationship, end, another relationship variable.
struct Triangle {
  Triangle() {
    a = add_node(g, {"N"});
    b = add_node(g, {"N"});
    c = add_node(g, {"N"});
    ab = add_edge(g, a, b, "T");
    ac = add_edge(g, a, c, "U");
    ca = add_edge(g, c, a, "T");
    aa = add_edge(g, a, a, "T");
    bc = add_edge(g, b, c, "T");
  }
  CypherValue ref(EdgeId id) const {
    const auto edge = g.get_edge(id).value();
    return CypherValue(CypherEdgeRef{id, core::EdgeTypeId{edge->edge_type}, edge->source, edge->target});
  }
  GraphStore g;
  NodeId a, b, c;
  EdgeId ab, ac, ca, aa, bc;
  const ExecContext ctx = layout_of({"s", "r", "t", "o"});
};

// (relationship id, end node id) of each row.
std::vector<std::pair<uint64_t, uint64_t>> hops(const std::vector<frame::Frame>& rows) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const frame::Frame& row : rows)
    out.emplace_back(row[1].to_value().as_edge_ref().id.value, row[2].to_value().as_node_ref().value);
  return out;
}

std::vector<frame::Frame> expand(Triangle& t, std::vector<std::vector<CypherValue>> input,
                                 Direction direction, std::vector<std::string> types = {},
                                 std::vector<std::string> others = {}) {
  Expand op(std::make_unique<RowSource>(std::move(input)), "s", "r", "t", types, others, direction);
  return drain(op, t.g, t.ctx);
}

TEST(Expand, DirectionsTypesAndLoops) {
  Triangle t;
  using Hops = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    Direction direction;
    std::vector<std::string> types;
    Hops want;
  };
  const Case cases[] = {
      {"outgoing",
       Direction::Outgoing,
       {},
       {{t.ab.value, t.b.value}, {t.ac.value, t.c.value}, {t.aa.value, t.a.value}}},
      {"incoming", Direction::Incoming, {}, {{t.ca.value, t.c.value}, {t.aa.value, t.a.value}}},
      // Outgoing first; the loop's incoming entry is a repeat.
      {"both",
       Direction::Both,
       {},
       {{t.ab.value, t.b.value}, {t.ac.value, t.c.value}, {t.aa.value, t.a.value}, {t.ca.value, t.c.value}}},
      {"type order",
       Direction::Outgoing,
       {"U", "T"},
       {{t.ac.value, t.c.value}, {t.ab.value, t.b.value}, {t.aa.value, t.a.value}}},
      {"type twice", Direction::Outgoing, {"T", "T"}, {{t.ab.value, t.b.value}, {t.aa.value, t.a.value}}},
      {"unknown type", Direction::Outgoing, {"Nope"}, {}},
      {"unknown and known",
       Direction::Incoming,
       {"Nope", "T"},
       {{t.ca.value, t.c.value}, {t.aa.value, t.a.value}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hops(expand(t, {{CypherValue(t.a)}}, c.direction, c.types)), c.want) << c.name;
}

// Expand reads the adjacency directly for no type or one known type: its
// rows are those of the relationships read by type name, on random graphs,
// on the store and under a read transaction whose snapshot later writes have
// passed (the entries it sees are undone to the snapshot), and a start the
// transaction does not see fails as the named read does.
TEST(Expand, TheDirectReadGivesTheRowsOfTheNamedRead) {
  const ExecContext ctx = layout_of({"s", "r", "t", "o"});
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    GraphStore store;
    random_graph(store, rng, 12, 40);
    const std::vector<NodeId> nodes = store.all_node_ids();
    core::tx::TxManager manager(std::move(store));
    core::tx::ReadTx reader = manager.begin_read().value();
    {
      core::tx::WriteTx writer = manager.begin_write();
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(writer
                        .create_edge(nodes[rng() % nodes.size()], nodes[rng() % nodes.size()],
                                     i % 2 == 0 ? "T" : "V", {})
                        .has_value());
      ASSERT_TRUE(writer.detach_delete_node(nodes[0]).has_value());
      (void)writer.commit();
    }
    core::tx::ReadTx later = manager.begin_read().value();
    for (core::graph::GraphAccess* graph :
         {static_cast<core::graph::GraphAccess*>(&reader), static_cast<core::graph::GraphAccess*>(&later)}) {
      for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
        for (const std::vector<std::string>& types :
             {std::vector<std::string>{}, {"T"}, {"U"}, {"V"}, {"Nope"}}) {
          for (NodeId start : nodes) {
            std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> want;
            std::set<uint64_t> seen;
            std::optional<std::string_view> type;
            if (!types.empty()) type = types[0];
            auto named = graph->adjacent_edges(start, d, type);
            Expand op(
                std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{{CypherValue(start)}}), "s",
                "r", "t", types, {}, d);
            auto rows = operators::drain_rows(op, *graph, ctx);
            ASSERT_EQ(rows.has_value(), named.has_value()) << seed << " " << start.value;
            if (!named) continue;
            for (const auto& e : *named)
              if (seen.insert(e.edge.value).second)
                want.emplace_back(e.edge.value, e.neighbor.value, e.start.value, e.end.value);
            std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> got;
            for (const frame::Frame& row : *rows) {
              const CypherEdgeRef r = row[1].as_edge_ref();
              got.emplace_back(r.id.value, row[2].as_node_ref().value, r.source.value, r.target.value);
            }
            ASSERT_EQ(got, want) << "seed " << seed << " start " << start.value << " direction "
                                 << static_cast<int>(d) << " types " << types.size();
          }
        }
      }
    }
  }
}

TEST(Expand, OutputRowsCopyTheInputAndBindReferences) {
  Triangle t;
  const auto rows =
      expand(t, {{CypherValue(t.b), CypherValue(), CypherValue(), L({1, "x"})}}, Direction::Outgoing);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].kind(), frame::FrameValue::Kind::EdgeRef);
  EXPECT_EQ(rows[0][1].to_value().as_edge_ref(), t.ref(t.bc).as_edge_ref());
  EXPECT_EQ(rows[0][2].kind(), frame::FrameValue::Kind::NodeRef);
  EXPECT_EQ(rows[0][3].to_value().fmt_debug(), L({1, "x"}).fmt_debug());
  // Incoming: the reference keeps the relationship's own direction.
  const auto in = expand(t, {{CypherValue(t.b)}}, Direction::Incoming);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0][1].to_value().as_edge_ref(), t.ref(t.ab).as_edge_ref());
  EXPECT_EQ(in[0][2].to_value().as_node_ref(), t.a);
}

// The input row's last relationship takes the input row itself: every row
// still carries the input's cells, whether that last entry is kept or
// skipped as a repeat, across several input rows.
TEST(Expand, EveryRowOfAnInputRowKeepsItsCells) {
  Triangle t;
  for (const Direction d : {Direction::Outgoing, Direction::Both}) {
    const auto rows = expand(t,
                             {{CypherValue(t.a), CypherValue(), CypherValue(), L({1, "x"})},
                              {CypherValue(t.b), CypherValue(), CypherValue(), L({2, "y"})}},
                             d);
    ASSERT_EQ(rows.size(), d == Direction::Outgoing ? 4u : 6u);
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool from_a = rows[i][0].to_value().as_node_ref() == t.a;
      const size_t of_a = d == Direction::Outgoing ? 3 : 4;
      EXPECT_EQ(from_a, i < of_a) << i;
      EXPECT_EQ(rows[i][3].to_value().fmt_debug(), (from_a ? L({1, "x"}) : L({2, "y"})).fmt_debug()) << i;
    }
  }
}

// An end variable holding a node restricts the hop to it (result cell:
// its reference); one holding anything else is overwritten.
TEST(Expand, ABoundEndNodeRestrictsTheHop) {
  Triangle t;
  const CypherValue c_node = stored_values::materialize(CypherValue(t.c), t.g);
  using Hops = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(hops(expand(t, {{CypherValue(t.a), CypherValue(), c_node}}, Direction::Both)),
            (Hops{{t.ac.value, t.c.value}, {t.ca.value, t.c.value}}));
  const auto rows = expand(t, {{CypherValue(t.a), CypherValue(), c_node}}, Direction::Outgoing);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2].kind(), frame::FrameValue::Kind::NodeRef);
  EXPECT_EQ(hops(expand(t, {{CypherValue(t.a), CypherValue(), CypherValue(t.a)}}, Direction::Both)),
            (Hops{{t.aa.value, t.a.value}}));
  EXPECT_TRUE(expand(t, {{CypherValue(t.a), CypherValue(), CypherValue(t.c)}}, Direction::Outgoing, {"Nope"})
                  .empty());
  EXPECT_EQ(hops(expand(t, {{CypherValue(t.b), CypherValue(), CypherValue("c")}}, Direction::Outgoing)),
            (Hops{{t.bc.value, t.c.value}}));
  EXPECT_EQ(
      hops(expand(t, {{CypherValue(t.b), CypherValue(), CypherValue(int64_t{2})}}, Direction::Outgoing)),
      (Hops{{t.bc.value, t.c.value}}));
}

TEST(Expand, RelationshipsHeldByOtherVariablesAreSkipped) {
  Triangle t;
  using Hops = std::vector<std::pair<uint64_t, uint64_t>>;
  const Hops without_ab = {{t.ac.value, t.c.value}, {t.aa.value, t.a.value}};
  const CypherValue path(CypherPath{CypherList{CypherValue(t.a), CypherValue(t.b)}, CypherList{t.ref(t.ab)}});
  const std::pair<const char*, CypherValue> held[] = {
      {"reference", t.ref(t.ab)},
      {"full relationship", stored_values::materialize(t.ref(t.ab), t.g)},
      {"list", L({CypherValue(int64_t{1}), t.ref(t.ab)})},
  };
  for (const auto& [name, value] : held)
    EXPECT_EQ(hops(expand(t, {{CypherValue(t.a), CypherValue(), CypherValue(), value}}, Direction::Outgoing,
                          {}, {"o", "unslotted"})),
              without_ab)
        << name;
  // A path holding it does not count, nor does a variable not named.
  EXPECT_EQ(
      expand(t, {{CypherValue(t.a), CypherValue(), CypherValue(), path}}, Direction::Outgoing, {}, {"o"})
          .size(),
      3u);
  EXPECT_EQ(
      expand(t, {{CypherValue(t.a), CypherValue(), CypherValue(), t.ref(t.ab)}}, Direction::Outgoing).size(),
      3u);
  // With a bound end node as well.
  EXPECT_TRUE(expand(t, {{CypherValue(t.a), CypherValue(), CypherValue(t.b), t.ref(t.ab)}},
                     Direction::Outgoing, {}, {"o"})
                  .empty());
}

TEST(Expand, NullStartsGiveNoRowsOtherKindsFail) {
  Triangle t;
  EXPECT_EQ(expand(t, {{CypherValue()}, {CypherValue(t.b)}, {CypherValue()}}, Direction::Outgoing).size(),
            1u);
  Expand op(std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{{CypherValue(int64_t{3})}}),
            "s", "r", "t", {}, {}, Direction::Outgoing);
  auto pulled = op.next(t.g, t.ctx);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message(), "type error: expected node, got INTEGER");
  // A start node the graph does not hold is a graph error.
  Expand missing(
      std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{{CypherValue(NodeId{99})}}), "s", "r",
      "t", {}, {}, Direction::Outgoing);
  auto failed = missing.next(t.g, t.ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QueryError::Kind::EntityNotFound) << failed.error().message();
}

// The cells of rows (a, r, b) that Expand binds: start, relationship id,
// source and target, end (b is null, here all ones, when the end is a).
std::vector<std::array<uint64_t, 5>> bindings(const std::vector<frame::Frame>& rows) {
  const auto node = [](const frame::FrameValue& cell) {
    return cell.is_null() ? UINT64_MAX : cell.as_node_ref().value;
  };
  std::vector<std::array<uint64_t, 5>> out;
  for (const frame::Frame& row : rows) {
    const CypherEdgeRef r = row[1].as_edge_ref();
    out.push_back({node(row[0]), r.id.value, r.source.value, r.target.value, node(row[2])});
  }
  return out;
}

// A start cell holding a full node expands as its reference does.
TEST(Expand, AStartHeldAsAFullNodeExpandsLikeItsReference) {
  Triangle t;
  for (const Direction d : {Direction::Outgoing, Direction::Both}) {
    const auto full = expand(t, {{stored_values::materialize(CypherValue(t.a), t.g)}}, d);
    const auto ref = expand(t, {{CypherValue(t.a)}}, d);
    ASSERT_EQ(full.size(), ref.size());
    EXPECT_EQ(hops(full), hops(ref));
    for (const frame::Frame& row : full) EXPECT_EQ(row[0].kind(), frame::FrameValue::Kind::Boxed);
  }
}

// Under a read-only handle, Expand over a node scan reads the lists of the
// nodes that the scan hands out next in one call, in growing windows cut
// where the entries pass a budget. Its rows must be those of Expand reading
// one list per row (the same rows from another input): on random graphs with
// a node of more relationships than the budget, in every direction, for
// each way of matching types, with a limit hint, with the end variable being the
// start variable, and over a morsel naming a node the handle does not hold
// (the same error).
TEST(Expand, ReadingAheadOfAScanGivesTheRowsOfOneReadPerRow) {
  const ExecContext ctx = layout_of({"a", "r", "b"});
  for (uint32_t seed = 1; seed <= 2; ++seed) {
    std::mt19937 rng(seed);
    GraphStore g;
    random_graph(g, rng, 30, 90);
    const NodeId hub = add_node(g, {"A"});
    std::vector<NodeId> nodes = g.all_node_ids();
    for (int i = 0; i < 4200; ++i) add_edge(g, hub, nodes[rng() % nodes.size()], i % 5 == 0 ? "U" : "T");
    random_graph(g, rng, 30, 90);
    nodes = g.all_node_ids();
    HidingView view(g);
    // A type named twice is matched by name, with one read per row.
    const std::vector<std::vector<std::string>> type_lists = {{}, {"T"}, {"T", "T"}};
    struct Run {
      std::optional<uint64_t> limit;
      bool morsel;
    };
    for (const Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (const std::vector<std::string>& types : type_lists) {
        for (const char* to : {"b", "a"}) {
          for (const Run run : {Run{std::nullopt, false}, Run{37, false}, Run{std::nullopt, true}}) {
            std::vector<NodeId> ids = nodes;
            if (run.morsel) {
              std::shuffle(ids.begin(), ids.end(), rng);
              ids.insert(ids.begin() + 20, NodeId{999999});
            }
            std::vector<std::vector<CypherValue>> input;
            for (NodeId id : ids) input.push_back({CypherValue(id)});
            Expand one(std::make_unique<RowSource>(std::move(input)), "a", "r", to, types, {}, d);
            if (run.morsel) operators::set_morsel_input(ids);
            Expand ahead(std::make_unique<scan::AllNodesScan>("a", std::nullopt), "a", "r", to, types, {}, d);
            if (run.limit) {
              one.set_limit_hint(*run.limit);
              ahead.set_limit_hint(*run.limit);
            }
            auto want = operators::drain_rows(one, view, ctx);
            auto got = operators::drain_rows(ahead, view, ctx);
            const std::string what =
                fmt::format("seed {} direction {} types {} to {} limit {} morsel {}", seed,
                            static_cast<int>(d), types.size(), to, run.limit.has_value(), run.morsel);
            ASSERT_EQ(got.has_value(), want.has_value()) << what;
            if (!want) {
              EXPECT_EQ(got.error().message(), want.error().message()) << what;
              continue;
            }
            EXPECT_EQ(bindings(*got), bindings(*want)) << what;
          }
        }
      }
    }
  }
}

TEST(Expand, TheLimitHintStopsProducingAndPulling) {
  Triangle t;
  {
    auto source = std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{{CypherValue(t.a)}});
    RowSource* input = source.get();
    Expand op(std::move(source), "s", "r", "t", {}, {}, Direction::Both);
    op.set_limit_hint(0);
    EXPECT_FALSE(op.next(t.g, t.ctx).value().has_value());
    EXPECT_EQ(input->pulls, 0u);
  }
  auto source = std::make_unique<RowSource>(
      std::vector<std::vector<CypherValue>>{{CypherValue(t.a)}, {CypherValue(t.b)}});
  RowSource* input = source.get();
  Expand op(std::move(source), "s", "r", "t", {}, {}, Direction::Both);
  op.set_limit_hint(3);
  EXPECT_EQ(drain(op, t.g, t.ctx).size(), 3u);
  EXPECT_EQ(input->pulls, 1u);
}

TEST(Expand, AnExpiredDeadlineStopsAtTheFirstInputRow) {
  Triangle t;
  frame::QueryContextScope scope(
      std::make_shared<frame::QueryContext>(ValueMap{}, core::platform::clock::monotonic_nanos()));
  Expand op(
      std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{{CypherValue()}, {CypherValue(t.a)}}),
      "s", "r", "t", {}, {}, Direction::Both);
  auto pulled = op.next(t.g, t.ctx);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().kind(), QueryError::Kind::Timeout);
}

TEST(CollectExpandChain, TwoOrMoreSingleHopsOverTheirBase) {
  using planner::LogicalPlan;
  using planner::PlanBox;
  const LogicalPlan scan(LogicalPlan::AllNodesScan{"a", std::nullopt});
  const LogicalPlan e2(LogicalPlan::ExpandAll{"a", "r2", "b", {}, {}, std::nullopt, PlanBox(scan)});
  const LogicalPlan e1(LogicalPlan::ExpandBoth{"b", "r1", "c", {"T"}, {"r2"}, std::nullopt, PlanBox(e2)});
  EXPECT_FALSE(collect_expand_chain(e2).has_value());
  auto chain = collect_expand_chain(e1);
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(chain->first->is<LogicalPlan::AllNodesScan>());
  ASSERT_EQ(chain->second.size(), 2u);
  EXPECT_EQ(chain->second[0].rel, "r2");
  EXPECT_EQ(chain->second[0].direction, Direction::Outgoing);
  EXPECT_EQ(chain->second[1].rel, "r1");
  EXPECT_EQ(chain->second[1].direction, Direction::Both);
  // A ranged Expand is the base.
  const LogicalPlan ranged(
      LogicalPlan::ExpandInto{"a", "r3", "b", {}, {}, ast::HopRange{1, 2}, PlanBox(scan)});
  const LogicalPlan over2(LogicalPlan::ExpandAll{"b", "r2", "c", {}, {}, std::nullopt, PlanBox(ranged)});
  const LogicalPlan over1(LogicalPlan::ExpandAll{"c", "r1", "d", {}, {}, std::nullopt, PlanBox(over2)});
  auto ranged_chain = collect_expand_chain(over1);
  ASSERT_TRUE(ranged_chain.has_value());
  EXPECT_TRUE(ranged_chain->first->is<LogicalPlan::ExpandInto>());
  EXPECT_EQ(ranged_chain->second.size(), 2u);
}

// The one-hop routine reads the hop from the end with fewer relationships:
// its rows must be those of Expand into a bound end node, whichever end it
// picks, on random graphs with loops and parallel relationships.
TEST(ExpandOneHop, MatchesExpandIntoABoundEndOnRandomGraphs) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    GraphStore g;
    random_graph(g, rng, 8, 30);
    const ExecContext ctx = layout_of({"s", "r", "t", "o"});
    const std::vector<NodeId> ids = g.all_node_ids();
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (const std::vector<std::string>& types :
           {std::vector<std::string>{}, std::vector<std::string>{"T"}, std::vector<std::string>{"U", "T"}}) {
        for (NodeId from : ids) {
          for (NodeId to : ids) {
            std::vector<std::vector<CypherValue>> input = {
                {CypherValue(from), CypherValue(), CypherValue(to)}};
            Expand op(std::make_unique<RowSource>(input), "s", "r", "t", types, {}, d);
            auto want = texts(drain(op, g, ctx));
            std::vector<frame::Frame> got_rows;
            frame::Frame row = frame::take_row_sized(4);
            row[0] = frame::FrameValue::from_value(CypherValue(from));
            ASSERT_TRUE(
                operators::expand_one_hop(from, to, d, types, {}, 1, 2, row, g, std::nullopt, got_rows));
            auto got = texts(got_rows);
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, want) << "seed " << seed << " from " << from.value << " to " << to.value;
          }
        }
      }
    }
  }
}

TEST(ExpandOneHop, ALimitCountsTheRowsAlreadyThere) {
  Triangle t;
  std::vector<frame::Frame> out;
  for (int i = 0; i < 2; ++i) out.push_back(frame::take_row_sized(4));
  frame::Frame row = frame::take_row_sized(4);
  const operators::IdSet none;
  ASSERT_TRUE(operators::expand_one_hop(t.a, t.c, Direction::Both, {}, none, 1, 2, row, t.g, 2, out));
  EXPECT_EQ(out.size(), 3u);
  operators::IdSet bound;
  bound.insert(t.ac.value);
  std::vector<frame::Frame> fresh;
  ASSERT_TRUE(
      operators::expand_one_hop(t.a, t.c, Direction::Both, {}, bound, 1, 2, row, t.g, std::nullopt, fresh));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0][1].to_value().as_edge_ref().id, t.ca);
}

TEST(SlotTypeName, NamesOfCells) {
  const std::pair<CypherValue, const char*> cases[] = {
      {CypherValue(), "NULL"},
      {CypherValue(true), "BOOLEAN"},
      {CypherValue(int64_t{1}), "INTEGER"},
      {CypherValue(1.5), "FLOAT"},
      {CypherValue(NodeId{1}), "NODE"},
      {CypherValue("s"), "STRING"},
      {L({}), "LIST"},
      {M({}), "MAP"},
  };
  for (const auto& [value, name] : cases)
    EXPECT_EQ(operators::slot_type_name(frame::FrameValue::from_value(value)), name);
}

}  // namespace
}  // namespace cypher::operators::expand::tests::expand_test
