#include "cypher/operators/aggregate/batch_aggregate.h"

#include <atomic>
#include <functional>
#include <memory>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/format/escape.h"
#include "core/parallel/parallel.h"
#include "core/platform/clock.h"
#include "core/str_hash.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/aggregate/aggregate_par.h"
#include "cypher/operators/aggregate/batch_results.h"
#include "cypher/operators/group_key.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::aggregate {

namespace {

using core::NodeId;
using core::graph::CompactProps;
using core::graph::GraphAccess;
using operators::GroupKey;
using Cell = PropertyBatch::Cell;

// Node ids per chunk of a parallel grouped fold.
constexpr size_t kGroupChunkIds = 16384;

// The key the general path gives the value the evaluator reads from `cell`.
GroupKey cell_key(const Cell& cell) {
  if (!cell) return GroupKey{};
  if (const auto* s = cell->get_if<std::string>();
      s != nullptr && !s->starts_with(stored_values::kTemporalTagPrefix))
    return GroupKey{GroupKey::Kind::String, 0, *s};
  return operators::group_key_of(stored_values::from_property(*cell));
}

CypherValue cell_value(const Cell& cell) {
  return cell ? stored_values::from_property(*cell) : CypherValue();
}

GroupKey integer_key(int64_t v) { return GroupKey{GroupKey::Kind::Integer, static_cast<uint64_t>(v), {}}; }

// A plain text cell (not a tagged temporal value): its key is the text.
const std::string* plain_text(const Cell& cell) {
  if (!cell) return nullptr;
  const auto* s = cell->get_if<std::string>();
  return s != nullptr && !s->starts_with(stored_values::kTemporalTagPrefix) ? s : nullptr;
}

// The groups of a grouped run, in order of creation, found by their keys:
// a single integer key through its own table, any other key list through
// the general one. Both hold positions only, so no order depends on them.
// What the groups hold is charged to the query's memory budget once per
// block.
class GroupTable {
 public:
  GroupTable(std::span<const BatchAggItem> aggs, size_t key_count) : aggs_(aggs), key_count_(key_count) {}

  // The group of `keys` (key_count of them); `values` gives the key values
  // of a new group.
  template <typename Values>
  BatchGroup& find(const std::vector<GroupKey>& keys, Values&& values) {
    if (key_count_ == 1 && keys[0].kind == GroupKey::Kind::Integer) {
      auto [it, added] = by_int_.try_emplace(static_cast<int64_t>(keys[0].bits), groups_.size());
      if (added) add(values());
      return groups_[it->second];
    }
    if (key_count_ == 1 && keys[0].kind == GroupKey::Kind::String) return find_text(keys[0].text, values);
    auto it = by_keys_.find(keys);
    if (it == by_keys_.end()) {
      it = by_keys_.emplace(keys, groups_.size()).first;
      add(values());
    }
    return groups_[it->second];
  }

  // The group of a single key that is the text `text` (GroupKey kind
  // String), found without building its key.
  template <typename Values>
  BatchGroup& find_text(std::string_view text, Values&& values) {
    auto it = by_text_.find(text);
    if (it == by_text_.end()) {
      it = by_text_.emplace(std::string(text), groups_.size()).first;
      add(values());
    }
    return groups_[it->second];
  }

  // The group of a single key read as the stored text `bytes` (not a tagged
  // temporal value), found by those bytes alone; a new group's bytes are
  // checked once, and null is returned for bytes that are not UTF-8 (the
  // general read gives no text for them).
  BatchGroup* find_stored_text(std::string_view bytes) {
    if (auto it = by_text_.find(bytes); it != by_text_.end()) return &groups_[it->second];
    if (!core::format::is_valid_utf8(bytes)) return nullptr;
    by_text_.emplace(std::string(bytes), groups_.size());
    add({cell_value(core::PropertyValue(std::string(bytes)))});
    return &groups_.back();
  }

  // Folds in the groups of a later stretch of the same rows, in their
  // order: a group new here comes after every group already here.
  void merge(GroupTable& later) {
    std::vector<GroupKey> keys(key_count_);
    for (BatchGroup& group : later.groups_) {
      for (size_t i = 0; i < key_count_; ++i) keys[i] = operators::group_key_of(group.key_values[i]);
      BatchGroup& mine = find(keys, [&] { return group.key_values; });
      for (size_t j = 0; j < mine.accumulators.size(); ++j) mine.accumulators[j].merge(group.accumulators[j]);
    }
  }

  [[nodiscard]] std::vector<BatchGroup>& groups() { return groups_; }

  [[nodiscard]] QueryExpected<void> charge() { return charge_.hold(bytes_); }

 private:
  void add(std::vector<CypherValue> key_values) {
    // A group, its entry in a table, its keys twice (the values and the
    // table's key), texts included.
    bytes_ += sizeof(BatchGroup) + aggs_.size() * sizeof(BatchAccumulator) + 2 * sizeof(size_t) +
              key_values.size() * (sizeof(CypherValue) + sizeof(GroupKey));
    for (const CypherValue& v : key_values)
      if (v.kind() == CypherValue::Kind::String) bytes_ += 2 * v.as_string().size();
    groups_.push_back(BatchGroup{std::move(key_values), new_accumulators(aggs_)});
  }

  std::span<const BatchAggItem> aggs_;
  size_t key_count_;
  std::vector<BatchGroup> groups_;
  boost::unordered_flat_map<int64_t, size_t> by_int_;
  boost::unordered_flat_map<std::vector<GroupKey>, size_t, operators::GroupKeyListHash> by_keys_;
  boost::unordered_flat_map<std::string, size_t, core::SeededStrHash, std::equal_to<>> by_text_;
  uint64_t bytes_ = 0;
  frame::BudgetCharge charge_;
};

// One block of a grouped fold by a single key, read in place from the
// stored lists: a text key finds its group by its stored bytes (no text
// built, checked or freed per row), integer arguments are taken as they
// are; any other value is built as the batch read builds it. False when a
// value does not fit.
bool fold_stored_block(const GraphAccess& graph, std::span<const NodeId> block, const BatchJob& job,
                       std::span<const BatchAggItem> aggs, GroupTable& table,
                       std::vector<CompactProps::Scalar>& scalars) {
  bool refused = false;
  std::vector<GroupKey> scratch(1);
  graph.visit_node_properties(block, [&](size_t, const CompactProps* props) {
    if (refused) return;
    if (props == nullptr)
      std::fill(scalars.begin(), scalars.end(), CompactProps::Scalar{});
    else
      props->get_many_scalars(job.key_ids, scalars);
    const auto cell = [&](size_t column) {
      return props == nullptr ? Cell{} : props->decode_scalar(scalars[column]);
    };
    const CompactProps::Scalar& key = scalars[job.key_columns[0]];
    BatchGroup* group = nullptr;
    if (key.found && key.kind == CompactProps::Kind::String &&
        !key.text.starts_with(stored_values::kTemporalTagPrefix))
      group = table.find_stored_text(key.text);
    if (group == nullptr) {
      const Cell value = cell(job.key_columns[0]);
      const auto key_values = [&] { return std::vector<CypherValue>{cell_value(value)}; };
      if (const std::string* text = plain_text(value)) {
        group = &table.find_text(*text, key_values);
      } else {
        scratch[0] = cell_key(value);
        group = &table.find(scratch, key_values);
      }
    }
    for (size_t j = 0; j < aggs.size(); ++j) {
      if (aggs[j].kind == BatchAggKind::CountRows) {
        group->accumulators[j].count_rows(1);
        continue;
      }
      const CompactProps::Scalar& arg = scalars[job.agg_columns[j]];
      if (arg.found && arg.kind == CompactProps::Kind::Int) {
        group->accumulators[j].update_int(arg.int_value);
      } else if (!group->accumulators[j].update(cell(job.agg_columns[j]))) {
        refused = true;
        return;
      }
    }
  });
  return !refused;
}

// Folds `ids` in blocks into `table`, aggs in order. Done or Refused (a
// value that does not fit); fails on the deadline or the budget.
QueryExpected<FoldEnd> fold_grouped(const GraphAccess& graph, std::span<const NodeId> ids,
                                    const BatchJob& job, std::span<const BatchAggItem> aggs, size_t key_count,
                                    GroupTable& table, const Deadline& deadline) {
  BlockReader reader(job.key_ids);
  std::vector<GroupKey> scratch(key_count);
  std::vector<CompactProps::Scalar> scalars(job.key_ids.size());
  for (size_t start = 0; start < ids.size(); start += AGG_BATCH_ROWS) {
    TRY(deadline.check());
    TRY(table.charge());
    const std::span<const NodeId> block = ids.subspan(start, std::min(AGG_BATCH_ROWS, ids.size() - start));
    const bool integers = reader.read_ints(graph, block);
    if (!integers && key_count == 1) {
      if (!fold_stored_block(graph, block, job, aggs, table, scalars)) return FoldEnd::Refused;
      continue;
    }
    if (integers || reader.read(graph, block)) {
      const IntBatch& ints = reader.ints();
      for (size_t r = 0; r < block.size(); ++r) {
        for (size_t i = 0; i < key_count; ++i) scratch[i] = integer_key(ints.cell(r, job.key_columns[i]));
        BatchGroup& group = table.find(scratch, [&] {
          std::vector<CypherValue> values;
          for (size_t column : job.key_columns) values.emplace_back(ints.cell(r, column));
          return values;
        });
        for (size_t j = 0; j < aggs.size(); ++j) {
          if (aggs[j].kind == BatchAggKind::CountRows)
            group.accumulators[j].count_rows(1);
          else
            group.accumulators[j].update_int(ints.cell(r, job.agg_columns[j]));
        }
      }
      continue;
    }
    const PropertyBatch& values = reader.values();
    for (size_t r = 0; r < block.size(); ++r) {
      const auto key_values = [&] {
        std::vector<CypherValue> key_values;
        for (size_t column : job.key_columns) key_values.push_back(cell_value(values.cell(r, column)));
        return key_values;
      };
      const std::string* text = key_count == 1 ? plain_text(values.cell(r, job.key_columns[0])) : nullptr;
      BatchGroup* group = nullptr;
      if (text != nullptr) {
        group = &table.find_text(*text, key_values);
      } else {
        for (size_t i = 0; i < key_count; ++i) scratch[i] = cell_key(values.cell(r, job.key_columns[i]));
        group = &table.find(scratch, key_values);
      }
      for (size_t j = 0; j < aggs.size(); ++j) {
        if (aggs[j].kind == BatchAggKind::CountRows)
          group->accumulators[j].count_rows(1);
        else if (!group->accumulators[j].update(values.cell(r, job.agg_columns[j])))
          return FoldEnd::Refused;
      }
    }
  }
  TRY(table.charge());
  return FoldEnd::Done;
}

bool groups_merge_exactly(std::span<const BatchGroup> groups) {
  for (const BatchGroup& group : groups)
    for (const BatchAccumulator& acc : group.accumulators)
      if (!acc.merges_exactly()) return false;
  return true;
}

// The grouped fold over chunks of the ids on the pool, each into a table of
// its own, the tables merged in chunk order: groups in the order of their
// first node, each with its first node's key values. None when the chunks
// cannot give one pass's answer (a value that does not fit, a merge that
// would not be exact, a chunk that failed: one pass decides those).
std::optional<GroupTable> fold_grouped_parallel(const GraphAccess& shared, const BatchJob& job,
                                                std::span<const BatchAggItem> aggs, size_t key_count,
                                                const Deadline& deadline) {
  const std::span<const NodeId> ids = job.node_ids();
  const size_t chunks = (ids.size() + kGroupChunkIds - 1) / kGroupChunkIds;
  std::vector<std::optional<GroupTable>> tables(chunks);
  std::atomic<bool> stop{false};
  const std::shared_ptr<const frame::QueryContext> query = frame::shared_query_context();
  core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    std::optional<frame::QueryContextScope> binding;
    if (query != nullptr && frame::current_query_context() != query.get()) binding.emplace(query);
    for (size_t c = lo; c < hi && !stop.load(std::memory_order_relaxed); ++c) {
      GroupTable& table = tables[c].emplace(aggs, key_count);
      const size_t begin = c * kGroupChunkIds;
      const QueryExpected<FoldEnd> end =
          fold_grouped(shared, ids.subspan(begin, std::min(kGroupChunkIds, ids.size() - begin)), job, aggs,
                       key_count, table, deadline);
      if (!end || *end != FoldEnd::Done || !groups_merge_exactly(table.groups())) {
        tables[c].reset();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (stop.load()) return std::nullopt;
  std::optional<GroupTable> total;
  total.emplace(aggs, key_count);
  for (std::optional<GroupTable>& table : tables) {
    total->merge(*table);
    table.reset();
  }
  if (!groups_merge_exactly(total->groups())) return std::nullopt;
  return total;
}

// The grouped forms: every node of every block into its group, aggs in
// order; on the pool when the handle is shareable and the ids make more
// than one chunk.
BatchOutcome aggregate_grouped(const GraphAccess& graph, const BatchJob& job,
                               std::span<const BatchAggItem> aggs, std::span<const ast::ProjectionItem> keys,
                               std::span<const ast::ProjectionItem> aggregations,
                               const operators::ExecContext& ctx) {
  VERIFY(job.key_columns.size() == keys.size() && job.agg_columns.size() == aggs.size());
  const Deadline deadline = Deadline::of_current_query();
  if (const GraphAccess* shared = graph.as_sync_graph(); shared != nullptr &&
                                                         job.node_ids().size() > kGroupChunkIds &&
                                                         core::parallel::current_concurrency() > 1) {
    if (std::optional<GroupTable> table = fold_grouped_parallel(*shared, job, aggs, keys.size(), deadline)) {
      TRY(table->charge());
      return batch_result_rows(table->groups(), aggs, keys, aggregations, ctx);
    }
  }
  GroupTable table(aggs, keys.size());
  if (TRY(fold_grouped(graph, job.node_ids(), job, aggs, keys.size(), table, deadline)) == FoldEnd::Refused)
    return std::nullopt;
  return batch_result_rows(table.groups(), aggs, keys, aggregations, ctx);
}

}  // namespace

Deadline Deadline::of_current_query() {
  const frame::QueryContext* context = frame::current_query_context();
  return Deadline{context == nullptr ? std::nullopt : context->deadline(), context};
}

QueryExpected<void> Deadline::check() const {
  if (context != nullptr) return context->check_deadline();
  if (at && core::platform::clock::monotonic_nanos() >= *at)
    return std::unexpected(frame::query_timeout_error());
  return {};
}

bool BlockReader::read_ints(const GraphAccess& graph, std::span<const NodeId> ids) {
  if (try_ints_ && ints_.width() > 0) {
    if (ints_.read(graph, ids)) return true;
    // Something missing or of another kind: its blocks are read in full.
    try_ints_ = false;
  }
  return false;
}

bool BlockReader::read(const GraphAccess& graph, std::span<const NodeId> ids) {
  if (read_ints(graph, ids)) return true;
  values_.read(graph, ids);
  return false;
}

QueryExpected<FoldEnd> fold_ungrouped(const GraphAccess& graph, std::span<const NodeId> ids,
                                      std::span<const BatchAggItem> aggs, std::span<const size_t> agg_columns,
                                      std::span<BatchAccumulator> accumulators, BlockReader& reader,
                                      const Deadline& deadline, bool stop_unmergeable) {
  for (size_t start = 0; start < ids.size(); start += AGG_BATCH_ROWS) {
    TRY(deadline.check());
    const std::span<const NodeId> block = ids.subspan(start, std::min(AGG_BATCH_ROWS, ids.size() - start));
    const bool integers = reader.read(graph, block);
    for (size_t j = 0; j < aggs.size(); ++j) {
      if (aggs[j].kind == BatchAggKind::CountRows) continue;
      BatchAccumulator& acc = accumulators[j];
      const size_t column = agg_columns[j];
      if (integers) {
        for (size_t r = 0; r < block.size(); ++r) acc.update_int(reader.ints().cell(r, column));
      } else {
        for (size_t r = 0; r < block.size(); ++r)
          if (!acc.update(reader.values().cell(r, column))) return FoldEnd::Refused;
      }
      if (stop_unmergeable && !acc.merges_exactly()) return FoldEnd::Unmergeable;
    }
  }
  return FoldEnd::Done;
}

BatchOutcome batch_aggregate_ungrouped(const GraphAccess& graph, const BatchJob& job,
                                       std::span<const BatchAggItem> aggs,
                                       std::span<const ast::ProjectionItem> aggregations,
                                       const operators::ExecContext& ctx) {
  VERIFY(job.agg_columns.size() == aggs.size());
  std::vector<BatchGroup> total(1);
  total[0].accumulators = new_accumulators(aggs);
  bool reads = false;
  for (BatchAccumulator& acc : total[0].accumulators) {
    if (acc.kind() == BatchAggKind::CountRows)
      acc.count_rows(job.node_ids().size());
    else
      reads = true;
  }
  if (reads && !TRY(scan_aggregate_ungrouped(graph, job.node_ids(), aggs, job.agg_columns, job.key_ids,
                                             total[0].accumulators)))
    return std::nullopt;
  return batch_result_rows(total, aggs, {}, aggregations, ctx);
}

BatchOutcome batch_aggregate_by_key(const GraphAccess& graph, const BatchJob& job,
                                    std::span<const BatchAggItem> aggs, const ast::ProjectionItem& key,
                                    std::span<const ast::ProjectionItem> aggregations,
                                    const operators::ExecContext& ctx) {
  return aggregate_grouped(graph, job, aggs, std::span(&key, 1), aggregations, ctx);
}

BatchOutcome batch_aggregate_by_keys(const GraphAccess& graph, const BatchJob& job,
                                     std::span<const BatchAggItem> aggs,
                                     std::span<const ast::ProjectionItem> keys,
                                     std::span<const ast::ProjectionItem> aggregations,
                                     const operators::ExecContext& ctx) {
  return aggregate_grouped(graph, job, aggs, keys, aggregations, ctx);
}

}  // namespace cypher::operators::aggregate
