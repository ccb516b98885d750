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
#include "cypher/operators/scan/scan_node_ids.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::scan {

struct ScanFilterProject::Scan {
  struct Column {
    const ast::Expr* expr;
    std::optional<uint32_t> key;  // a property of the scan variable the graph knows
    size_t slot;
  };

  ScanNodeIds source;
  std::span<const core::NodeId> ids;  // source's
  size_t variable = 0;
  std::vector<Column> columns;
  bool all_properties = false;
  std::vector<uint32_t> keys;  // of the columns, when all are properties
  std::optional<eval::bytecode::Program> program;
  eval::bytecode::FilterColumns filter_columns;
  frame::Frame templ;
  size_t begin = 0;                // the next block of ids
  uint64_t produced = 0;           // rows, or passing ids kept, for the limit
  std::vector<core::NodeId> kept;  // passing ids whose properties are not read yet
  std::vector<core::NodeId> passed;
  std::optional<bool> integers;  // decided on the first block of kept ids
  // Without a limit, under a shareable handle: the filter tests a group of
  // nodes on the pool, and its passing ids wait here for their rows.
  const core::graph::GraphAccess* shared = nullptr;
  std::vector<core::NodeId> ready;
  size_t ready_at = 0;
  std::optional<QueryError> ready_error;  // met after every id in `ready`
  bool finished = false;
};

namespace {

using core::NodeId;
using core::PropertyValue;
using core::graph::GraphAccess;

using Column = ScanFilterProject::Scan::Column;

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

// Nodes per chunk of a filter tested on the pool, and chunks per group: a
// group's passing ids are all a parallel scan holds ahead of its rows.
constexpr size_t kFilterChunk = 16 * kPropertyBlock;
constexpr size_t kFilterGroup = 16 * kFilterChunk;

// The nodes of one chunk that passed, up to its first error.
struct FilteredChunk {
  std::vector<NodeId> passed;
  std::optional<QueryError> error;
};

// filter_node_ids over chunks of `ids` on the pool, block by block within
// each chunk as one pass would test them: a chunk stops at its first error,
// and chunks after a failed one are not tested (their nodes come after the
// error).
std::vector<FilteredChunk> filter_in_parallel(const eval::bytecode::Program& program,
                                              const eval::bytecode::FilterColumns& columns, size_t variable,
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
            shared, chunks[c].passed, &columns);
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

namespace {

using Scan = ScanFilterProject::Scan;

Scan start_scan(const planner::LogicalPlan::ScanFilterProject& node, const GraphAccess& graph,
                const operators::ExecContext& ctx) {
  Scan s;
  s.source = scan_node_ids(graph, node.label);
  s.ids = s.source.ids();
  s.variable = required_slot(ctx, node.variable);
  s.all_properties = !node.items.empty();
  for (const ast::ProjectionItem& item : node.items) {
    const std::optional<size_t> slot = ctx.slot_of(ast::projection_column_name(item));
    if (!slot) continue;
    Column column{&item.expr, std::nullopt, *slot};
    if (const auto* p = item.expr.get_if<ast::Expr::Property>()) {
      const auto* v = p->object->get_if<ast::Expr::Variable>();
      if (v != nullptr && v->name == node.variable) column.key = graph.interner().lookup(p->key);
    }
    s.all_properties = s.all_properties && column.key.has_value();
    s.columns.push_back(column);
  }
  s.all_properties = s.all_properties && !s.columns.empty();
  if (s.all_properties)
    for (const Column& column : s.columns) s.keys.push_back(*column.key);
  if (node.filter) s.program = eval::bytecode::compile(*node.filter, ctx);
  if (s.program) s.filter_columns = eval::bytecode::filter_columns(*s.program, s.variable, graph);
  s.templ = frame::take_row_sized(ctx.width());
  if (s.program && !node.limit && s.ids.size() > 2 * kFilterChunk &&
      core::parallel::current_concurrency() > 1)
    s.shared = graph.as_sync_graph();
  return s;
}

// Appends the rows of the next block of nodes to `out` (maybe none); false
// once every row is out. The filter runs a block of nodes ahead of the
// rows; the rows are then built in order up to the limit, and an error of
// the block counts only when the limit was not reached before the node that
// raised it. Kept ids have their properties read a full block at a time,
// the rest once the scan ends.
QueryExpected<bool> scan_step(Scan& s, const planner::LogicalPlan::ScanFilterProject& node,
                              const GraphAccess& graph, const operators::ExecContext& ctx,
                              std::vector<frame::Frame>& out) {
  if (s.finished) return false;
  auto reached_limit = [&] { return node.limit && s.produced >= *node.limit; };
  const auto ready_left = [&] { return s.ready_at < s.ready.size() || s.ready_error.has_value(); };
  if ((s.begin < s.ids.size() || ready_left()) && !reached_limit()) {
    s.passed.clear();
    std::optional<QueryError> failed;
    if (s.shared != nullptr) {
      if (!ready_left()) {
        // Every node is tested: a group of chunks on the pool, its passing
        // ids handed on in order a block at a time, up to its first error.
        const std::span<const NodeId> group =
            std::span<const NodeId>(s.ids).subspan(s.begin, std::min(kFilterGroup, s.ids.size() - s.begin));
        s.begin += group.size();
        s.ready.clear();
        s.ready_at = 0;
        for (FilteredChunk& chunk :
             filter_in_parallel(*s.program, s.filter_columns, s.variable, ctx.width(), group, *s.shared)) {
          s.ready.insert(s.ready.end(), chunk.passed.begin(), chunk.passed.end());
          if (chunk.error) {
            s.ready_error = std::move(chunk.error);
            s.begin = s.ids.size();
          }
        }
      }
      const size_t n = std::min(kPropertyBlock, s.ready.size() - s.ready_at);
      s.passed.assign(s.ready.begin() + static_cast<std::ptrdiff_t>(s.ready_at),
                      s.ready.begin() + static_cast<std::ptrdiff_t>(s.ready_at + n));
      s.ready_at += n;
      if (s.ready_at >= s.ready.size() && s.ready_error) {
        failed = std::move(s.ready_error);
        s.ready_error.reset();
      }
    } else if (const std::span<const NodeId> block = std::span<const NodeId>(s.ids).subspan(
                   s.begin, std::min(kPropertyBlock, s.ids.size() - s.begin));
               s.program) {
      s.begin += block.size();
      if (QueryExpected<void> tested = eval::bytecode::filter_node_ids(
              *s.program, s.variable, ctx.width(), block, graph, s.passed, &s.filter_columns);
          !tested)
        failed = std::move(tested.error());
    } else {
      s.begin += block.size();
      for (const NodeId id : block) {
        s.templ[s.variable] = frame::FrameValue::from_value(CypherValue(id));
        QueryExpected<bool> pass = passes(node, s.templ, graph, ctx);
        if (!pass) {
          failed = std::move(pass.error());
          break;
        }
        if (*pass) s.passed.push_back(id);
      }
    }
    for (const NodeId id : s.passed) {
      if (reached_limit()) break;
      ++s.produced;
      if (s.all_properties) {
        s.kept.push_back(id);
        continue;
      }
      s.templ[s.variable] = frame::FrameValue::from_value(CypherValue(id));
      frame::Frame row = frame::take_row_sized(ctx.width());
      std::optional<core::graph::NodeRecordRef> record;
      bool unreadable = false;
      for (const Column& column : s.columns) {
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
              frame::FrameValue::from_value(TRY(eval::eval_expr(*column.expr, s.templ, graph, ctx)));
        }
      }
      out.push_back(std::move(row));
    }
    if (failed && !reached_limit()) return std::unexpected(std::move(*failed));
    TRY(operators::check_query_deadline());
  }
  const bool last = (s.begin >= s.ids.size() && !ready_left()) || reached_limit();
  if (s.all_properties) {
    size_t start = 0;
    while (s.kept.size() - start >= kPropertyBlock || (last && start < s.kept.size())) {
      const std::span<const NodeId> block =
          std::span<const NodeId>(s.kept).subspan(start, std::min(kPropertyBlock, s.kept.size() - start));
      if (!s.integers) s.integers = integer_columns(block, s.keys, graph);
      read_block(block, s.keys, s.columns, *s.integers, graph, ctx, out);
      start += block.size();
    }
    s.kept.erase(s.kept.begin(), s.kept.begin() + static_cast<std::ptrdiff_t>(start));
  }
  if (last) {
    s.finished = true;
    s.ids = {};
    s.source = {};
    s.ready.clear();
    s.ready.shrink_to_fit();
  }
  return true;
}

}  // namespace

ScanFilterProject::ScanFilterProject(const planner::LogicalPlan::ScanFilterProject& node) : node_(node) {}

ScanFilterProject::~ScanFilterProject() = default;

operators::PullResult ScanFilterProject::next(core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx) {
  for (;;) {
    if (position_ < rows_.size()) return std::move(rows_[position_++]);
    rows_.clear();
    position_ = 0;
    if (!scan_) {
      scan_ = std::make_unique<Scan>(start_scan(node_, graph, ctx));
      if (node_.distinct) seen_.emplace();
    }
    if (!TRY(scan_step(*scan_, node_, graph, ctx, rows_))) {
      seen_.reset();
      return std::nullopt;
    }
    if (seen_) {
      // Only first occurrences go on; the keys seen stay, not the rows.
      std::vector<frame::Frame> first;
      for (frame::Frame& row : rows_)
        if (TRY(seen_->first(row))) first.push_back(std::move(row));
      rows_ = std::move(first);
    }
  }
}

}  // namespace cypher::operators::scan
