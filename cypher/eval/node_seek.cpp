#include "cypher/eval/node_seek.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "cypher/eval/value_operators.h"
#include "cypher/stored_values/index_keys.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::eval {

namespace {

using core::graph::IndexKey;
using core::graph::RangeBound;
using Op = ast::ComparisonOperator;

struct KeyRange {
  RangeBound lower;
  RangeBound upper;
};

// The keys of the value's own kind on the side `op` asks for. The index
// ranks booleans below numbers below strings, and the query language
// compares only within a kind.
KeyRange same_kind_range(Op op, const IndexKey& key, const IndexKey& kind_low,
                         std::optional<IndexKey> kind_high) {
  const RangeBound low = RangeBound::included(kind_low);
  const RangeBound high = kind_high ? RangeBound::included(*kind_high) : RangeBound::unbounded();
  switch (op) {
    case Op::Lt:
      return {low, RangeBound::excluded(key)};
    case Op::Lte:
      return {low, RangeBound::included(key)};
    case Op::Gt:
      return {RangeBound::excluded(key), high};
    case Op::Gte:
      return {RangeBound::included(key), high};
    case Op::Eq:
      return {RangeBound::included(key), RangeBound::included(key)};
    case Op::Neq:
      break;
  }
  VERIFY_NOT_REACHED();
}

// Numbers: the query compares an integer with a float through the nearest
// double, the index exactly. Widening the bound to the doubles on either
// side of the value's own takes in every number the query may call equal
// (they all lie within half a step of it), and bounding the other side by
// the infinities keeps NaN out.
KeyRange number_range(Op op, double d) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const RangeBound below = RangeBound::included(IndexKey(std::nextafter(d, -inf)));
  const RangeBound above = RangeBound::included(IndexKey(std::nextafter(d, inf)));
  switch (op) {
    case Op::Lt:
    case Op::Lte:
      return {RangeBound::included(IndexKey(-inf)), above};
    case Op::Gt:
    case Op::Gte:
      return {below, RangeBound::included(IndexKey(inf))};
    case Op::Eq:
      return {below, above};
    case Op::Neq:
      break;
  }
  VERIFY_NOT_REACHED();
}

// The part of the index that holds every node for which `n.key op value`
// can hold; none when no key can (NaN compares false with everything).
std::optional<KeyRange> candidate_range(Op op, const IndexKey& key) {
  using R = std::optional<KeyRange>;
  return std::visit(core::util::Overloaded{
                        [&](bool) -> R { return same_kind_range(op, key, IndexKey(false), IndexKey(true)); },
                        [&](const std::string&) -> R {
                          return same_kind_range(op, key, IndexKey(std::string()), std::nullopt);
                        },
                        [&](int64_t i) -> R { return number_range(op, static_cast<double>(i)); },
                        [&](double d) -> R {
                          if (std::isnan(d)) return std::nullopt;
                          return number_range(op, d);
                        },
                    },
                    key.storage());
}

}  // namespace

std::vector<core::NodeId> nodes_where(const core::graph::GraphAccess& graph, std::string_view label,
                                      std::string_view property, ast::ComparisonOperator op,
                                      const CypherValue& value) {
  if (value.is_null()) return std::vector<core::NodeId>{};
  std::optional<std::vector<core::NodeId>> candidates;
  const std::optional<IndexKey> exact =
      op == ast::ComparisonOperator::Eq ? stored_values::equality_index_key(value) : std::nullopt;
  if (exact) {
    candidates = graph.node_index_lookup(label, property, *exact);
  } else if (const std::optional<IndexKey> key = stored_values::ordering_index_key(value)) {
    const std::optional<KeyRange> range = candidate_range(op, *key);
    if (!range) return std::vector<core::NodeId>{};
    candidates = graph.node_index_range(label, property, range->lower, range->upper);
  }
  // No index (dropped since the plan was made) or a value the index cannot
  // hold (a list, a map, a temporal value): the label scan and the filter.
  if (!candidates) candidates = graph.nodes_by_label(label);
  // The index narrows; the query's own comparison decides, so a stored
  // value the index orders apart (a tagged temporal text, a large integer
  // against a float) is judged as the filter judges it.
  std::erase_if(*candidates, [&](core::NodeId id) {
    if (!graph.get_node(id)) return true;
    const auto stored = graph.node_property(id, property);
    if (!stored || !*stored) return true;
    const CypherValue holds = compare_op(stored_values::from_property(**stored), op, value);
    return !(holds.kind() == CypherValue::Kind::Bool && holds.as_bool());
  });
  return std::move(*candidates);
}

}  // namespace cypher::eval
