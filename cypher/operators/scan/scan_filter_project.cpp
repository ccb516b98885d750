#include "cypher/operators/scan/scan_filter_project.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/parallel/parallel.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/node_filter.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/scan/id_list_scan.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::scan {

namespace {

using core::NodeId;
using core::PropertyValue;
using core::graph::GraphAccess;

struct Column {
  const ast::Expr* expr;
  std::optional<uint32_t> key;  // a property of the scan variable the graph knows
  size_t slot;
};

frame::FrameValue cell_of(const std::optional<PropertyValue>& value) {
  if (!value) return {};
  return frame::FrameValue::from_value(stored_values::from_property(*value));
}

QueryExpected<bool> passes(const planner::LogicalPlan::ScanFilterProject& node, const frame::Frame& templ,
                           const GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!node.filter) return true;
  const CypherValue value = TRY(eval::eval_expr(*node.filter, templ, graph, ctx));
  return filter::keeps_row(value);
}

// Reads one block of properties into rows: as integers when the block holds
// nothing else, else in full.
void read_block(std::span<const NodeId> ids, const std::vector<uint32_t>& keys,
                const std::vector<Column>& columns, bool integers, const GraphAccess& graph,
                const operators::ExecContext& ctx, std::vector<frame::Frame>& out) {
  const size_t k = keys.size();
  if (integers) {
    std::vector<int64_t> values(ids.size() * k);
    std::vector<uint8_t> present(ids.size() * k, 0);
    graph.node_int_properties_batch(ids, keys, values, present);
    if (std::all_of(present.begin(), present.end(), [](uint8_t p) { return p != 0; })) {
      for (size_t i = 0; i < ids.size(); ++i) {
        frame::Frame row = frame::take_row_sized(ctx.width());
        for (size_t j = 0; j < k; ++j)
          row[columns[j].slot] = frame::FrameValue::from_value(CypherValue(values[i * k + j]));
        out.push_back(std::move(row));
      }
      return;
    }
    // Something missing or of another kind: what it is needs the full read.
  }
  std::vector<std::optional<PropertyValue>> block(ids.size() * k);
  graph.node_properties_batch(ids, keys, block);
  for (size_t i = 0; i < ids.size(); ++i) {
    frame::Frame row = frame::take_row_sized(ctx.width());
    for (size_t j = 0; j < k; ++j) row[columns[j].slot] = cell_of(block[i * k + j]);
    out.push_back(std::move(row));
  }
}

// Whether the first block's values of every column are integers (its first
// non-null value, looked for in row order).
bool integer_columns(std::span<const NodeId> ids, const std::vector<uint32_t>& keys,
                     const GraphAccess& graph) {
  const size_t k = keys.size();
  std::vector<std::optional<PropertyValue>> block(ids.size() * k);
  graph.node_properties_batch(ids, keys, block);
  for (size_t j = 0; j < k; ++j) {
    bool qualifies = false;
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::optional<PropertyValue>& v = block[i * k + j];
      if (!v || v->is_null()) continue;
      qualifies = v->get_if<int64_t>() != nullptr;
      break;
    }
    if (!qualifies) return false;
  }
  return true;
}

// Nodes per chunk of a filter tested on the pool.
constexpr size_t kFilterChunk = 16 * kPropertyBlock;

// The nodes of one chunk that passed, up to its first error.
struct FilteredChunk {
  std::vector<NodeId> passed;
  std::optional<QueryError> error;
};

// filter_node_ids over chunks of `ids` on the pool, block by block within
// each chunk as one pass would test them: a chunk stops at its first error,
// and chunks after a failed one are not tested (their nodes come after the
// error).
std::vector<FilteredChunk> filter_in_parallel(const eval::bytecode::Program& program, size_t variable,
                                              size_t width, std::span<const NodeId> ids,
                                              const GraphAccess& shared) {
  const size_t count = (ids.size() + kFilterChunk - 1) / kFilterChunk;
  std::vector<FilteredChunk> chunks(count);
  std::atomic<size_t> first_failed{SIZE_MAX};
  const std::shared_ptr<const frame::QueryContext> query = frame::shared_query_context();
  core::parallel::parallel_for(0, count, 1, [&](size_t lo, size_t hi) {
    std::optional<frame::QueryContextScope> binding;
    if (query != nullptr && frame::current_query_context() != query.get()) binding.emplace(query);
    for (size_t c = lo; c < hi; ++c) {
      if (c > first_failed.load(std::memory_order_relaxed)) return;
      const std::span<const NodeId> chunk =
          ids.subspan(c * kFilterChunk, std::min(kFilterChunk, ids.size() - c * kFilterChunk));
      for (size_t begin = 0; begin < chunk.size(); begin += kPropertyBlock) {
        QueryExpected<void> tested = eval::bytecode::filter_node_ids(
            program, variable, width, chunk.subspan(begin, std::min(kPropertyBlock, chunk.size() - begin)),
            shared, chunks[c].passed);
        if (!tested) {
          chunks[c].error = std::move(tested.error());
          size_t seen = first_failed.load(std::memory_order_relaxed);
          while (c < seen && !first_failed.compare_exchange_weak(seen, c)) {
          }
          break;
        }
      }
    }
  });
  // Nothing after the first failed chunk counts.
  if (const size_t failed = first_failed.load(); failed != SIZE_MAX) chunks.resize(failed + 1);
  return chunks;
}

}  // namespace

QueryExpected<std::vector<frame::Frame>> build_batch(const planner::LogicalPlan::ScanFilterProject& node,
                                                     const GraphAccess& graph,
                                                     const operators::ExecContext& ctx) {
  const std::vector<NodeId> ids = node.label ? graph.nodes_by_label(*node.label) : graph.all_node_ids();
  const size_t variable = required_slot(ctx, node.variable);
  std::vector<Column> columns;
  bool all_properties = !node.items.empty();
  for (const ast::ProjectionItem& item : node.items) {
    const std::optional<size_t> slot = ctx.slot_of(ast::projection_column_name(item));
    if (!slot) continue;
    Column column{&item.expr, std::nullopt, *slot};
    if (const auto* p = item.expr.get_if<ast::Expr::Property>()) {
      const auto* v = p->object->get_if<ast::Expr::Variable>();
      if (v != nullptr && v->name == node.variable) column.key = graph.interner().lookup(p->key);
    }
    all_properties = all_properties && column.key.has_value();
    columns.push_back(column);
  }
  all_properties = all_properties && !columns.empty();

  std::optional<eval::bytecode::Program> program;
  if (node.filter) program = eval::bytecode::compile(*node.filter, ctx);
  frame::Frame templ = frame::take_row_sized(ctx.width());
  std::vector<frame::Frame> out;
  std::vector<NodeId> kept;
  std::vector<NodeId> passed;
  auto reached_limit = [&] {
    return node.limit && (all_properties ? kept.size() : out.size()) >= *node.limit;
  };
  // Rows of the nodes that passed, in order, up to the limit.
  const auto take = [&](std::span<const NodeId> nodes) -> QueryExpected<void> {
    for (const NodeId id : nodes) {
      if (reached_limit()) break;
      if (all_properties) {
        kept.push_back(id);
        continue;
      }
      templ[variable] = frame::FrameValue::from_value(CypherValue(id));
      frame::Frame row = frame::take_row_sized(ctx.width());
      std::optional<core::graph::NodeRecordRef> record;
      bool unreadable = false;
      for (const Column& column : columns) {
        if (column.key) {
          if (!record && !unreadable) {
            core::StorageResult<core::graph::NodeRecordRef> read = graph.get_node(id);
            if (read)
              record = std::move(*read);
            else
              unreadable = true;
          }
          if (record) row[column.slot] = cell_of((*record)->properties.get(*column.key));
        } else {
          row[column.slot] =
              frame::FrameValue::from_value(TRY(eval::eval_expr(*column.expr, templ, graph, ctx)));
        }
      }
      out.push_back(std::move(row));
    }
    return {};
  };
  const GraphAccess* shared = graph.as_sync_graph();
  if (program && !node.limit && shared != nullptr && ids.size() > 2 * kFilterChunk &&
      core::parallel::current_concurrency() > 1) {
    // Without a limit every node is tested: the chunks are tested on the
    // pool, and their nodes taken in order, up to the first error.
    std::vector<FilteredChunk> chunks = filter_in_parallel(*program, variable, ctx.width(), ids, *shared);
    for (FilteredChunk& chunk : chunks) {
      TRY(take(chunk.passed));
      if (chunk.error) return std::unexpected(std::move(*chunk.error));
    }
  } else {
    // The filter runs a block of nodes ahead of the rows; the rows are then
    // built in order up to the limit, and an error of the block counts only
    // when the limit was not reached before the node that raised it.
    for (size_t begin = 0; begin < ids.size() && !reached_limit(); begin += kPropertyBlock) {
      const std::span<const NodeId> block =
          std::span<const NodeId>(ids).subspan(begin, std::min(kPropertyBlock, ids.size() - begin));
      passed.clear();
      std::optional<QueryError> failed;
      if (program) {
        if (QueryExpected<void> tested =
                eval::bytecode::filter_node_ids(*program, variable, ctx.width(), block, graph, passed);
            !tested)
          failed = std::move(tested.error());
      } else {
        for (const NodeId id : block) {
          templ[variable] = frame::FrameValue::from_value(CypherValue(id));
          QueryExpected<bool> pass = passes(node, templ, graph, ctx);
          if (!pass) {
            failed = std::move(pass.error());
            break;
          }
          if (*pass) passed.push_back(id);
        }
      }
      TRY(take(passed));
      if (failed && !reached_limit()) return std::unexpected(std::move(*failed));
    }
  }
  if (all_properties && !kept.empty()) {
    std::vector<uint32_t> keys;
    for (const Column& column : columns) keys.push_back(*column.key);
    const std::span<const NodeId> all(kept);
    const bool integers = integer_columns(all.first(std::min(kept.size(), kPropertyBlock)), keys, graph);
    for (size_t begin = 0; begin < kept.size(); begin += kPropertyBlock)
      read_block(all.subspan(begin, std::min(kPropertyBlock, kept.size() - begin)), keys, columns, integers,
                 graph, ctx, out);
  }
  if (node.distinct) out = TRY(operators::distinct_frames(std::move(out)));
  return out;
}

operators::PullResult ScanFilterProject::next(core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx) {
  if (!rows_) rows_ = TRY(build_batch(node_, graph, ctx));
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

}  // namespace cypher::operators::scan
