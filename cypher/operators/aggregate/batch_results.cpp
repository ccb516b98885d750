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

std::vector<BatchAccumulator> new_accumulators(std::span<const BatchAggSpec> specs) {
  std::vector<BatchAccumulator> out;
  out.reserve(specs.size());
  for (const BatchAggSpec& spec : specs) out.emplace_back(spec.kind);
  return out;
}

std::vector<frame::Frame> batch_result_rows(std::span<const BatchGroup> groups,
                                            std::span<const BatchAggSpec> specs,
                                            std::span<const ast::ProjectionItem> keys,
                                            std::span<const ast::ProjectionItem> aggregations,
                                            const operators::ExecContext& ctx) {
  std::vector<std::optional<size_t>> key_slots;
  for (const ast::ProjectionItem& key : keys) key_slots.push_back(column_slot(key, ctx));
  std::vector<std::optional<size_t>> spec_slots;
  for (const BatchAggSpec& spec : specs) {
    VERIFY(spec.agg_index < aggregations.size());
    spec_slots.push_back(column_slot(aggregations[spec.agg_index], ctx));
  }
  std::vector<frame::Frame> rows;
  rows.reserve(groups.size());
  for (const BatchGroup& group : groups) {
    VERIFY(group.key_values.size() == keys.size() && group.accumulators.size() == specs.size());
    frame::Frame row = frame::take_row_sized(ctx.width());
    for (size_t i = 0; i < keys.size(); ++i)
      if (key_slots[i]) row[*key_slots[i]] = frame::FrameValue::from_value(group.key_values[i]);
    for (size_t j = 0; j < specs.size(); ++j)
      if (spec_slots[j]) row[*spec_slots[j]] = frame::FrameValue::from_value(group.accumulators[j].finish());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace cypher::operators::aggregate
