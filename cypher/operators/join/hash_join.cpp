#include "cypher/operators/join/hash_join.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "core/graph/id_hash.h"
#include "core/str_hash.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/join/cartesian_product.h"
#include "cypher/value_order.h"

namespace cypher::operators::join {

namespace {

using Kind = CypherValue::Kind;

uint64_t mix(uint64_t seed, uint64_t value) {
  return core::graph::id_hash(seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)));
}

__extension__ typedef __int128 i128;

uint64_t mix_wide(uint64_t seed, i128 value) {
  return mix(mix(seed, static_cast<uint64_t>(value)), static_cast<uint64_t>(value >> 64));
}

// The classes of values that `=` can call equal, each with a hash tag.
enum Tag : uint64_t {
  kBool = 1,
  kNumber,
  kString,
  kNode,
  kRelationship,
  kList,
  kMap,
  kPath,
  kDate,
  kLocalTime,
  kTime,
  kLocalDateTime,
  kDateTime,
  kDuration,
};

// Equal values give equal hashes: numbers by their value as a double (an
// integer and a float that `=` calls equal convert to the same double),
// nodes and relationships by id whether full or referenced, strings by their
// bytes, times and datetimes by their instant (as `=` compares them),
// the other temporals by their fields; lists, maps and paths by their
// elements in order (maps hold their keys sorted). Each value has its own
// hash, so that keys of every kind spread over the table. None when a null
// or a NaN is anywhere in the value: `=` then never says true.
std::optional<uint64_t> value_hash(const CypherValue& value) {
  // Values nest as deep as queries build them: an explicit stack, each
  // entry a value or the key of the map entry whose value follows it.
  struct Item {
    const CypherValue* value;
    std::string_view key;
  };
  boost::container::small_vector<Item, 8> stack = {{&value, {}}};
  uint64_t h = 0;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.value == nullptr) {
      h = mix(h, core::seeded_str_hash(item.key, core::process_hash_seed()));
      continue;
    }
    const CypherValue& v = *item.value;
    switch (v.kind()) {
      case Kind::Null:
        return std::nullopt;
      case Kind::Bool:
        h = mix(h, mix(kBool, v.as_bool() ? 1 : 0));
        break;
      case Kind::Integer:
        h = mix(h, mix(kNumber, std::bit_cast<uint64_t>(static_cast<double>(v.as_int()) + 0.0)));
        break;
      case Kind::Float:
        if (std::isnan(v.as_float())) return std::nullopt;
        h = mix(h, mix(kNumber, std::bit_cast<uint64_t>(v.as_float() + 0.0)));
        break;
      case Kind::String:
        h = mix(h, mix(kString, core::seeded_str_hash(v.as_string(), core::process_hash_seed())));
        break;
      case Kind::Node:
        h = mix(h, mix(kNode, v.as_node().id.value));
        break;
      case Kind::NodeRef:
        h = mix(h, mix(kNode, v.as_node_ref().value));
        break;
      case Kind::Edge:
        h = mix(h, mix(kRelationship, v.as_edge().id.value));
        break;
      case Kind::EdgeRef:
        h = mix(h, mix(kRelationship, v.as_edge_ref().id.value));
        break;
      case Kind::List: {
        const CypherList& list = v.as_list();
        h = mix(h, mix(kList, list.size()));
        for (size_t i = list.size(); i-- > 0;) stack.push_back({&list[i], {}});
        break;
      }
      case Kind::Map: {
        const auto& entries = v.as_map().entries();
        h = mix(h, mix(kMap, entries.size()));
        for (size_t i = entries.size(); i-- > 0;) {
          stack.push_back({&entries[i].second, {}});
          stack.push_back({nullptr, entries[i].first});
        }
        break;
      }
      case Kind::Path: {
        const CypherPath& path = v.as_path();
        h = mix(h, mix(mix(kPath, path.nodes.size()), path.edges.size()));
        for (size_t i = path.edges.size(); i-- > 0;) stack.push_back({&path.edges[i], {}});
        for (size_t i = path.nodes.size(); i-- > 0;) stack.push_back({&path.nodes[i], {}});
        break;
      }
      case Kind::Date:
        h = mix(h, mix(kDate, static_cast<uint64_t>(v.as_date().date.days_since_epoch())));
        break;
      case Kind::LocalTime:
        h = mix(h, mix(kLocalTime, v.as_local_time().nanos));
        break;
      case Kind::Time: {
        const CypherTime& t = v.as_time();
        h = mix(h, mix_wide(kTime, i128{t.nanos} - i128{t.offset_secs} * kNanosPerSecond));
        break;
      }
      case Kind::LocalDateTime: {
        const CypherLocalDateTime& t = v.as_local_datetime();
        h = mix(h, mix(mix(kLocalDateTime, static_cast<uint64_t>(t.date.days_since_epoch())), t.nanos));
        break;
      }
      case Kind::DateTime: {
        const CypherDateTime& t = v.as_datetime();
        const i128 instant = i128{t.date.days_since_epoch()} * kNanosPerDay + i128{t.nanos} -
                             i128{t.offset_secs} * kNanosPerSecond;
        h = mix(h, mix_wide(kDateTime, instant));
        break;
      }
      case Kind::Duration: {
        const CypherDuration& d = v.as_duration();
        h = mix(h, mix(mix(mix(kDuration, static_cast<uint64_t>(d.months)), static_cast<uint64_t>(d.days)),
                       static_cast<uint64_t>(d.nanos)));
        break;
      }
    }
  }
  return h;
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
    charge_ = frame::BudgetCharge();  // of the query bound now
    const std::vector<frame::Frame> left = TRY(left_.drain(graph, ctx, &charge_));
    const std::vector<frame::Frame> right = TRY(right_.drain(graph, ctx, &charge_));
    const uint64_t inputs = charge_.charged();
    frame::ChargeSteps steps(&charge_);
    std::vector<frame::Frame> out;
    if (!left.empty() && !right.empty()) {
      std::unordered_multimap<uint64_t, LeftEntry> table;
      // Timed by the work, not by the rows made: keys that hash alike but
      // differ (large integers that convert to one double) make a probe
      // compare many candidates and keep none.
      frame::DeadlineMeter meter;
      for (size_t i = 0; i < left.size(); ++i) {
        TRY(meter.step());
        std::vector<CypherValue> keys = TRY(eval_key_values(node_.left_keys, left[i], graph, ctx));
        if (const std::optional<uint64_t> h = join_hash(keys))
          table.emplace(*h, LeftEntry{std::move(keys), i});
      }
      std::vector<const LeftEntry*> matches;
      for (const frame::Frame& r : right) {
        TRY(meter.step());
        const std::vector<CypherValue> keys = TRY(eval_key_values(node_.right_keys, r, graph, ctx));
        const std::optional<uint64_t> h = join_hash(keys);
        if (!h) continue;
        matches.clear();
        auto [begin, end] = table.equal_range(*h);
        for (auto it = begin; it != end; ++it) {
          TRY(meter.step());
          if (keys_equal(it->second.keys, keys)) matches.push_back(&it->second);
        }
        // Left input order within one right row.
        std::sort(matches.begin(), matches.end(),
                  [](const LeftEntry* a, const LeftEntry* b) { return a->row < b->row; });
        for (const LeftEntry* m : matches) {
          TRY(meter.step());
          out.push_back(combine_rows(left[m->row], r));
          TRY(steps.add(out.back()));
        }
      }
    }
    TRY(steps.flush());
    // The inputs go as this block ends; the joined rows stay charged.
    TRY(charge_.hold(charge_.charged() - inputs));
    rows_ = std::move(out);
  }
  if (cursor_ >= rows_->size()) {
    rows_ = std::vector<frame::Frame>();
    charge_.release_all();
    return std::nullopt;
  }
  return std::move((*rows_)[cursor_++]);
}

}  // namespace cypher::operators::join
