/*
 * Opens and closes a batched fold: new_accumulators makes the empty state for one group, and
 * batch_result_rows turns the finished groups into frames. Both keep accumulators in the order of
 * aggs, and this shared position is all that ties an accumulator to its item. No groups give no
 * rows, so a caller that owes a row over no nodes must pass a group for it.
 */
#include "cypher/operators/aggregate/batch_results.h"

#include "core/util/assert.h"
#include "cypher/ast/canonical_text.h"

namespace cypher::operators::aggregate {

namespace {

std::optional<size_t> column_slot(const ast::ProjectionItem& item, const operators::ExecContext& ctx) {
  const std::optional<size_t> slot = ctx.slot_of(ast::projection_column_name(item));
  if (slot) VERIFY(*slot < ctx.width());
  return slot;
}

}  // namespace

std::vector<BatchAccumulator> new_accumulators(std::span<const BatchAggItem> aggs) {
  std::vector<BatchAccumulator> out;
  out.reserve(aggs.size());
  for (const BatchAggItem& agg : aggs) out.emplace_back(agg.kind);
  return out;
}

std::vector<frame::Frame> batch_result_rows(std::span<const BatchGroup> groups,
                                            std::span<const BatchAggItem> aggs,
                                            std::span<const ast::ProjectionItem> keys,
                                            std::span<const ast::ProjectionItem> aggregations,
                                            const operators::ExecContext& ctx) {
  // Slots depend on the column names alone, so they are looked up once here and not again for each
  // group.
  std::vector<std::optional<size_t>> key_slots;
  for (const ast::ProjectionItem& key : keys) key_slots.push_back(column_slot(key, ctx));
  std::vector<std::optional<size_t>> agg_slots;
  for (const BatchAggItem& agg : aggs) {
    VERIFY(agg.agg_index < aggregations.size());
    agg_slots.push_back(column_slot(aggregations[agg.agg_index], ctx));
  }
  std::vector<frame::Frame> rows;
  rows.reserve(groups.size());
  for (const BatchGroup& group : groups) {
    // The loops below index both lists by item position, so a group of another size would be read
    // out of bounds.
    VERIFY(group.key_values.size() == keys.size() && group.accumulators.size() == aggs.size());
    frame::Frame row = frame::take_row_sized(ctx.width());
    for (size_t i = 0; i < keys.size(); ++i)
      if (key_slots[i]) row[*key_slots[i]] = frame::FrameValue::from_value(group.key_values[i]);
    // Runs after the keys, so an aggregate that shares a slot with a key overwrites it.
    for (size_t j = 0; j < aggs.size(); ++j)
      if (agg_slots[j]) row[*agg_slots[j]] = frame::FrameValue::from_value(group.accumulators[j].finish());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace cypher::operators::aggregate
