// Evaluating expressions per row: a compiled predicate comparing an integer
// property with a constant over a million nodes in memory (the filter of
// MATCH (n:Item) WHERE n.v > 500000), and the tree-walking evaluator on a
// simple arithmetic expression over row slots. Items per second are rows
// per second on one thread.
//
// - BM_CompiledIntPropertyComparison: run_predicate node by node, each
//   property read through the graph by name (the row road).
// - BM_CompiledIntPropertyFilterBlocks: filter_node_ids over blocks of 1024
//   ids, the stored integers read in one batch per block.
// - BM_FilterOverLabelScan: Filter over AllNodesScan of the label, drained as
//   rows, on a read-only handle (the whole operator road, rows included).
// - BM_CompiledIntSlotComparison: the interpreter's own cost, the integer
//   already in the row.
// - BM_EvaluatorArithmetic / BM_CompiledArithmetic: a * 2 + b - 1 per row.
// Writes no files.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "core/graph/tests/read_view.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/bytecode/node_filter.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/frame.h"
#include "cypher/operators/build_operator.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/logical_plan.h"

namespace {

using cypher::CypherValue;
using cypher::frame::Frame;
using cypher::frame::FrameLayout;
using cypher::frame::FrameValue;

constexpr size_t kNodes = 1'000'000;
// Ids per call of the block filter, as a scan hands them out.
constexpr size_t kBlock = 1024;

cypher::ast::Expr parse_expr(const std::string& text) {
  auto parsed = cypher::parser::parse("RETURN " + text);
  auto& query = std::get<cypher::ast::Statement::Query>(parsed->statement.value);
  auto& items =
      std::get<cypher::ast::ProjectionItems::Explicit>(query.first.final_part.return_clause->items.value);
  return std::move(items.items.at(0).expr);
}

// A million nodes, each with v = its number and a name, and their ids in
// scan order.
struct Graph {
  Graph() {
    const std::string_view labels[] = {"Item"};
    for (size_t i = 0; i < kNodes; ++i) {
      core::PropertyMap props(
          {{"v", core::PropertyValue(static_cast<int64_t>(i))}, {"name", core::PropertyValue("item")}});
      (void)store.create_node(labels, std::move(props)).value();
    }
    // In the order a scan of all nodes hands them to a filter.
    ids = store.all_node_ids();
  }
  core::graph::GraphStore store;
  std::vector<core::NodeId> ids;
};

Graph& graph() {
  static Graph* g = new Graph();
  return *g;
}

void BM_CompiledIntPropertyComparison(benchmark::State& state) {
  Graph& g = graph();
  FrameLayout layout;
  layout.declare("n", 0);
  const std::optional<cypher::eval::bytecode::Program> program =
      cypher::eval::bytecode::compile(parse_expr("n.v > 500000"), layout);
  if (!program) {
    state.SkipWithError("does not compile");
    return;
  }
  Frame row = cypher::frame::take_row_sized(1);
  size_t kept = 0;
  for (auto _ : state) {
    for (core::NodeId id : g.ids) {
      row[0] = FrameValue::from_value(CypherValue(id));
      kept += cypher::eval::bytecode::run_predicate(*program, row, g.store).value_or(false);
    }
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.ids.size()));
}
BENCHMARK(BM_CompiledIntPropertyComparison)->Unit(benchmark::kMillisecond);

// The same filter a block of ids at a time, as a filter right over a node
// scan runs it: the stored integers are read in one batch per block.
void BM_CompiledIntPropertyFilterBlocks(benchmark::State& state) {
  Graph& g = graph();
  FrameLayout layout;
  layout.declare("n", 0);
  const std::optional<cypher::eval::bytecode::Program> program =
      cypher::eval::bytecode::compile(parse_expr("n.v > 500000"), layout);
  std::vector<core::NodeId> kept;
  kept.reserve(kBlock);
  size_t total = 0;
  for (auto _ : state) {
    const std::span<const core::NodeId> ids(g.ids);
    for (size_t begin = 0; begin < ids.size(); begin += kBlock) {
      kept.clear();
      if (!cypher::eval::bytecode::filter_node_ids(
              *program, 0, 1, ids.subspan(begin, std::min(kBlock, ids.size() - begin)), g.store, kept))
        state.SkipWithError("failed");
      total += kept.size();
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.ids.size()));
}
BENCHMARK(BM_CompiledIntPropertyFilterBlocks)->Unit(benchmark::kMillisecond);

// What a read transaction is to the operators, without its reader slot:
// the store behind the read-only interface.
class ReadOnlyView final : public core::graph::testing_support::StoreView<ReadOnlyView, false> {
 public:
  using StoreView::StoreView;
  const GraphAccess* as_sync_graph() const override { return this; }
};

void BM_FilterOverLabelScan(benchmark::State& state) {
  Graph& g = graph();
  ReadOnlyView view(g.store);
  using cypher::planner::LogicalPlan;
  const LogicalPlan plan(
      LogicalPlan::Filter{parse_expr("n.v > 500000"),
                          cypher::planner::PlanBox(LogicalPlan::AllNodesScan{"n", std::string("Item")})});
  FrameLayout layout;
  layout.declare("n", 0);
  size_t total = 0;
  for (auto _ : state) {
    const cypher::operators::OperatorPtr op = cypher::operators::build_operator(plan);
    auto rows = cypher::operators::drain_rows(*op, view, layout);
    if (!rows) state.SkipWithError("failed");
    total += rows->size();
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g.ids.size()));
}
BENCHMARK(BM_FilterOverLabelScan)->Unit(benchmark::kMillisecond);

// The same comparison on an integer already in the row: the interpreter's
// own cost, without the graph read.
void BM_CompiledIntSlotComparison(benchmark::State& state) {
  FrameLayout layout;
  layout.declare("v", 0);
  const std::optional<cypher::eval::bytecode::Program> program =
      cypher::eval::bytecode::compile(parse_expr("v > 500000"), layout);
  Frame row = cypher::frame::take_row_sized(1);
  core::graph::GraphStore empty;
  size_t kept = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kNodes; ++i) {
      row[0] = FrameValue::from_value(CypherValue(static_cast<int64_t>(i)));
      kept += cypher::eval::bytecode::run_predicate(*program, row, empty).value_or(false);
    }
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_CompiledIntSlotComparison)->Unit(benchmark::kMillisecond);

void BM_EvaluatorArithmetic(benchmark::State& state) {
  const cypher::ast::Expr expr = parse_expr("a * 2 + b - 1");
  FrameLayout layout;
  layout.declare("a", 0);
  layout.declare("b", 0);
  Frame row = cypher::frame::take_row_sized(2);
  core::graph::GraphStore empty;
  int64_t i = 0;
  for (auto _ : state) {
    row[0] = FrameValue::from_value(CypherValue(i++));
    row[1] = FrameValue::from_value(CypherValue(int64_t{3}));
    auto v = cypher::eval::eval_expr(expr, row, empty, layout);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluatorArithmetic);

void BM_CompiledArithmetic(benchmark::State& state) {
  FrameLayout layout;
  layout.declare("a", 0);
  layout.declare("b", 0);
  const std::optional<cypher::eval::bytecode::Program> program =
      cypher::eval::bytecode::compile(parse_expr("a * 2 + b - 1 > 0"), layout);
  Frame row = cypher::frame::take_row_sized(2);
  core::graph::GraphStore empty;
  int64_t i = 0;
  for (auto _ : state) {
    row[0] = FrameValue::from_value(CypherValue(i++));
    row[1] = FrameValue::from_value(CypherValue(int64_t{3}));
    auto v = cypher::eval::bytecode::run_predicate(*program, row, empty);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompiledArithmetic);

}  // namespace
