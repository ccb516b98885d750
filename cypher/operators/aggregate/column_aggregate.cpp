#include "cypher/operators/aggregate/column_aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/format/escape.h"
#include "core/graph/node_columns.h"
#include "core/parallel/parallel.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/operators/aggregate/batch_results.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::aggregate {

namespace {

using core::NodeId;
using core::graph::GraphAccess;
using core::graph::NodeNumberColumn;
using core::graph::NodeTextColumn;

// Ids folded between two checks of the deadline, and the least a chunk of
// a parallel fold holds.
constexpr size_t kStretchIds = 16384;
constexpr uint32_t kNoGroup = std::numeric_limits<uint32_t>::max();

// How an aggregate reads its argument: not at all (it counts rows), or
// each plain number as the integer or the float it was stored as.
enum class ArgRead : uint8_t { Rows, Ints, Floats };

struct Arg {
  ArgRead read = ArgRead::Rows;
  std::shared_ptr<const NodeNumberColumn> column;
  std::span<const double> values;  // the column's
};

// The groups of a stretch of the ids, in the order of their first node:
// the code of each, its rows, and its accumulators (aggs of them per group,
// side by side; those that count rows are given the rows at the end).
struct Groups {
  std::vector<uint32_t> group_of_code;
  std::vector<uint16_t> codes;
  std::vector<uint64_t> rows;
  std::vector<BatchAccumulator> accumulators;

  explicit Groups(size_t codes_in_use) : group_of_code(codes_in_use, kNoGroup) {}

  uint32_t group(uint16_t code, std::span<const BatchAggItem> aggs) {
    uint32_t& g = group_of_code[code];
    if (g == kNoGroup) {
      g = static_cast<uint32_t>(codes.size());
      codes.push_back(code);
      rows.push_back(0);
      for (const BatchAggItem& agg : aggs) accumulators.emplace_back(agg.kind);
    }
    return g;
  }

  // Folds in the groups of a later stretch of the same ids.
  void merge(const Groups& later, std::span<const BatchAggItem> aggs) {
    for (size_t l = 0; l < later.codes.size(); ++l) {
      const uint32_t g = group(later.codes[l], aggs);
      rows[g] += later.rows[l];
      for (size_t j = 0; j < aggs.size(); ++j)
        accumulators[g * aggs.size() + j].merge(later.accumulators[l * aggs.size() + j]);
    }
  }

  [[nodiscard]] bool merges_exactly() const {
    return std::all_of(accumulators.begin(), accumulators.end(),
                       [](const BatchAccumulator& acc) { return acc.merges_exactly(); });
  }
};

// Folds `ids` in scan order into `groups`, checking the deadline between
// stretches.
QueryExpected<void> fold_ids(std::span<const NodeId> ids, const NodeTextColumn& keys,
                             std::span<const Arg> args, std::span<const BatchAggItem> aggs,
                             const Deadline& deadline, Groups& groups) {
  const std::span<const uint16_t> codes = keys.codes;
  const size_t n = aggs.size();
  for (size_t start = 0; start < ids.size(); start += kStretchIds) {
    TRY(deadline.check());
    for (const NodeId id : ids.subspan(start, std::min(kStretchIds, ids.size() - start))) {
      const uint16_t code = id.value < codes.size() ? codes[id.value] : NodeTextColumn::kAbsent;
      const uint32_t g = groups.group(code, aggs);
      ++groups.rows[g];
      BatchAccumulator* accumulators = &groups.accumulators[size_t{g} * n];
      for (size_t j = 0; j < n; ++j) {
        if (args[j].read == ArgRead::Rows) continue;
        const std::span<const double> values = args[j].values;
        // NaN: absent or null.
        const double x = id.value < values.size() ? values[id.value] : std::nan("");
        if (std::isnan(x)) continue;
        if (args[j].read == ArgRead::Ints)
          accumulators[j].update_int(static_cast<int64_t>(x));
        else
          accumulators[j].update_float(x);
      }
    }
  }
  return {};
}

// The groups of every id: chunks on the pool merged in chunk order where
// that is exact, else one pass. Fails on the deadline only.
QueryExpected<Groups> fold_all(std::span<const NodeId> ids, const NodeTextColumn& keys,
                               std::span<const Arg> args, std::span<const BatchAggItem> aggs,
                               const Deadline& deadline) {
  const size_t codes_in_use = keys.texts.size() + 1;
  const size_t threads = core::parallel::current_concurrency();
  // A float sum or average rounds in the order of its values.
  bool mergeable = true;
  for (size_t j = 0; j < aggs.size(); ++j)
    if ((aggs[j].kind == BatchAggKind::Sum || aggs[j].kind == BatchAggKind::Avg) &&
        args[j].read == ArgRead::Floats)
      mergeable = false;
  if (mergeable && threads > 1 && ids.size() > kStretchIds) {
    const size_t chunk_ids = std::max(kStretchIds, (ids.size() + 4 * threads - 1) / (4 * threads));
    const size_t chunks = (ids.size() + chunk_ids - 1) / chunk_ids;
    std::vector<std::optional<Groups>> parts(chunks);
    std::vector<QueryExpected<void>> ends(chunks);
    core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
      for (size_t c = lo; c < hi; ++c) {
        const size_t begin = c * chunk_ids;
        ends[c] = fold_ids(ids.subspan(begin, std::min(chunk_ids, ids.size() - begin)), keys, args, aggs,
                           deadline, parts[c].emplace(codes_in_use));
      }
    });
    for (QueryExpected<void>& end : ends) TRY(std::move(end));
    Groups total(codes_in_use);
    for (std::optional<Groups>& part : parts) {
      total.merge(*part, aggs);
      part.reset();
    }
    if (total.merges_exactly()) return total;
  }
  Groups total(codes_in_use);
  TRY(fold_ids(ids, keys, args, aggs, deadline, total));
  return total;
}

// The text column of the key, when it holds texts the evaluator reads as
// plain texts (no tagged temporal value, nothing the general read refuses).
std::shared_ptr<const NodeTextColumn> key_column(const core::graph::NodeColumnSource& source, uint32_t key) {
  if (key == kUninternedKey) return std::make_shared<NodeTextColumn>();
  std::shared_ptr<const NodeTextColumn> column = source.node_text_column(key);
  if (column == nullptr || !column->usable) return nullptr;
  for (const std::string& text : column->texts)
    if (text.starts_with(stored_values::kTemporalTagPrefix) || !core::format::is_valid_utf8(text))
      return nullptr;
  return column;
}

// How `agg` reads its column; none when the column cannot serve it.
std::optional<Arg> arg_of(const core::graph::NodeColumnSource& source, const BatchAggItem& agg,
                          uint32_t key) {
  if (agg.kind == BatchAggKind::CountRows) return Arg{};
  Arg arg;
  arg.column = key == kUninternedKey ? std::make_shared<NodeNumberColumn>() : source.node_number_column(key);
  if (arg.column == nullptr || !arg.column->plain) return std::nullopt;
  const bool mixed = arg.column->has_ints && arg.column->has_floats;
  if (mixed && agg.kind != BatchAggKind::CountProperty && agg.kind != BatchAggKind::Avg) return std::nullopt;
  arg.read = arg.column->has_floats ? ArgRead::Floats : ArgRead::Ints;
  arg.values = arg.column->values;
  return arg;
}

}  // namespace

BatchOutcome column_aggregate(const GraphAccess& graph, const BatchPlan& plan, const BatchJob& job,
                              const ast::ProjectionItem& key,
                              std::span<const ast::ProjectionItem> aggregations,
                              const operators::ExecContext& ctx) {
  const auto* source = dynamic_cast<const core::graph::NodeColumnSource*>(&graph);
  // A column holds every node: worth reading for scans of a good part of
  // the graph only.
  if (source == nullptr || plan.predicate != nullptr || plan.key_names.size() != 1 ||
      job.node_ids().size() < graph.node_count() / 4)
    return std::nullopt;
  VERIFY(job.key_columns.size() == 1 && job.agg_columns.size() == plan.aggs.size());
  const std::shared_ptr<const NodeTextColumn> keys = key_column(*source, job.key_ids[job.key_columns[0]]);
  if (keys == nullptr) return std::nullopt;
  std::vector<Arg> args;
  for (size_t j = 0; j < plan.aggs.size(); ++j) {
    std::optional<Arg> arg = arg_of(*source, plan.aggs[j], job.key_ids[job.agg_columns[j]]);
    if (!arg) return std::nullopt;
    args.push_back(std::move(*arg));
  }
  const std::span<const BatchAggItem> aggs = plan.aggs;
  Groups groups = TRY(fold_all(job.node_ids(), *keys, args, aggs, Deadline::of_current_query()));

  std::vector<BatchGroup> out;
  out.reserve(groups.codes.size());
  uint64_t bytes = 0;
  for (size_t g = 0; g < groups.codes.size(); ++g) {
    const uint16_t code = groups.codes[g];
    BatchGroup& group = out.emplace_back();
    group.key_values.push_back(code == NodeTextColumn::kAbsent ? CypherValue()
                                                               : CypherValue(keys->texts[code - 1]));
    group.accumulators.assign(groups.accumulators.begin() + static_cast<ptrdiff_t>(g * aggs.size()),
                              groups.accumulators.begin() + static_cast<ptrdiff_t>((g + 1) * aggs.size()));
    for (BatchAccumulator& acc : group.accumulators)
      if (acc.kind() == BatchAggKind::CountRows) acc.count_rows(groups.rows[g]);
    bytes += sizeof(BatchGroup) + aggs.size() * sizeof(BatchAccumulator) + sizeof(CypherValue) +
             (code == NodeTextColumn::kAbsent ? 0 : keys->texts[code - 1].size());
  }
  // A budget too small for the groups: the other paths meet it as they do.
  frame::BudgetCharge charge;
  if (!charge.hold(bytes)) return std::nullopt;
  return batch_result_rows(out, aggs, std::span(&key, 1), aggregations, ctx);
}

}  // namespace cypher::operators::aggregate
