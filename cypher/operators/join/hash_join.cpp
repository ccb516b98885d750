#include "cypher/operators/join/hash_join.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/join/cartesian_product.h"
#include "cypher/value_order.h"

namespace cypher::operators::join {

namespace {

using Kind = CypherValue::Kind;

uint64_t mix(uint64_t seed, uint64_t value) {
  return core::graph::id_hash(seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)));
}

// Equal values give equal hashes: numbers by their value as a double (an
// integer and a float that `=` calls equal convert to the same double),
// nodes and relationships by id whether full or referenced, strings by their
// bytes; values whose equality is structural (lists, maps, paths,
// temporals) share one hash per class and are told apart by `=`.
std::optional<uint64_t> value_hash(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::Null:
      return std::nullopt;
    case Kind::Bool:
      return mix(1, v.as_bool() ? 1 : 0);
    case Kind::Integer:
      return mix(2, std::bit_cast<uint64_t>(static_cast<double>(v.as_int()) + 0.0));
    case Kind::Float:
      if (std::isnan(v.as_float())) return std::nullopt;
      return mix(2, std::bit_cast<uint64_t>(v.as_float() + 0.0));
    case Kind::String:
      return mix(3, std::hash<std::string_view>{}(v.as_string()));
    case Kind::Node:
      return mix(4, v.as_node().id.value);
    case Kind::NodeRef:
      return mix(4, v.as_node_ref().value);
    case Kind::Edge:
      return mix(5, v.as_edge().id.value);
    case Kind::EdgeRef:
      return mix(5, v.as_edge_ref().id.value);
    case Kind::List:
    case Kind::Map:
    case Kind::Path:
    case Kind::Date:
    case Kind::LocalTime:
    case Kind::Time:
    case Kind::LocalDateTime:
    case Kind::DateTime:
    case Kind::Duration:
      return 6;
  }
  VERIFY_NOT_REACHED();
}

bool keys_equal(const std::vector<CypherValue>& a, const std::vector<CypherValue>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const CypherValue eq = cypher_equals(a[i], b[i]);
    if (eq.kind() != Kind::Bool || !eq.as_bool()) return false;
  }
  return true;
}

struct LeftEntry {
  std::vector<CypherValue> keys;
  size_t row;
};

}  // namespace

QueryExpected<std::vector<CypherValue>> eval_key_values(const std::vector<ast::Expr>& keys,
                                                        const frame::Frame& row,
                                                        const core::graph::GraphAccess& graph,
                                                        const operators::ExecContext& ctx) {
  std::vector<CypherValue> out;
  out.reserve(keys.size());
  for (const ast::Expr& key : keys) out.push_back(TRY(eval::eval_expr(key, row, graph, ctx)));
  return out;
}

std::optional<uint64_t> join_hash(const std::vector<CypherValue>& keys) {
  uint64_t h = 0;
  for (const CypherValue& key : keys) {
    const std::optional<uint64_t> k = value_hash(key);
    if (!k) return std::nullopt;
    h = mix(h, *k);
  }
  return h;
}

operators::PullResult HashJoin::next(core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (!rows_) {
    const std::vector<frame::Frame> left = TRY(left_.drain(graph, ctx));
    const std::vector<frame::Frame> right = TRY(right_.drain(graph, ctx));
    std::vector<frame::Frame> out;
    if (!left.empty() && !right.empty()) {
      std::unordered_multimap<uint64_t, LeftEntry> table;
      for (size_t i = 0; i < left.size(); ++i) {
        std::vector<CypherValue> keys = TRY(eval_key_values(node_.left_keys, left[i], graph, ctx));
        if (const std::optional<uint64_t> h = join_hash(keys))
          table.emplace(*h, LeftEntry{std::move(keys), i});
      }
      std::vector<const LeftEntry*> matches;
      for (const frame::Frame& r : right) {
        const std::vector<CypherValue> keys = TRY(eval_key_values(node_.right_keys, r, graph, ctx));
        const std::optional<uint64_t> h = join_hash(keys);
        if (!h) continue;
        matches.clear();
        auto [begin, end] = table.equal_range(*h);
        for (auto it = begin; it != end; ++it)
          if (keys_equal(it->second.keys, keys)) matches.push_back(&it->second);
        // Left input order within one right row.
        std::sort(matches.begin(), matches.end(),
                  [](const LeftEntry* a, const LeftEntry* b) { return a->row < b->row; });
        for (const LeftEntry* m : matches) {
          out.push_back(combine_rows(left[m->row], r));
          if (out.size() % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
        }
      }
    }
    rows_ = std::move(out);
  }
  if (cursor_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[cursor_++]);
}

}  // namespace cypher::operators::join
