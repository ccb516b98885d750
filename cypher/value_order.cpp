// Ordering and equality of runtime values. Nested lists, maps and paths are
// walked with explicit stacks (values built by queries may nest deeper than
// the call stack allows); the inline part of each stack keeps the common,
// shallow cases free of allocation.

#include <cmath>

#include <boost/container/small_vector.hpp>

#include "cypher/value_order.h"

namespace cypher {

namespace {

using Kind = CypherValue::Kind;
__extension__ typedef __int128 i128;

// A time of day moved to UTC, not wrapped into one day.
i128 utc_nanos(const CypherTime& t) { return i128{t.nanos} - i128{t.offset_secs} * kNanosPerSecond; }

i128 instant_nanos(const CypherDateTime& t) {
  return i128{t.date.days_since_epoch()} * kNanosPerDay + i128{t.nanos} -
         i128{t.offset_secs} * kNanosPerSecond;
}

bool is_nan(const CypherValue& v) { return v.kind() == Kind::Float && std::isnan(v.as_float()); }

// Rank of a kind in the total order, for values that cannot be compared.
int order_rank(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::Map:
      return 0;
    case Kind::Node:
    case Kind::NodeRef:
      return 1;
    case Kind::Edge:
    case Kind::EdgeRef:
      return 2;
    case Kind::List:
      return 3;
    case Kind::Path:
      return 4;
    case Kind::String:
      return 5;
    case Kind::Bool:
      return 6;
    case Kind::Float:
      return std::isnan(v.as_float()) ? 8 : 7;
    case Kind::Integer:
    case Kind::Date:
    case Kind::LocalTime:
    case Kind::Time:
    case Kind::LocalDateTime:
    case Kind::DateTime:
    case Kind::Duration:
      return 7;
    case Kind::Null:
      return 9;
  }
  VERIFY_NOT_REACHED();
}

// Within the rank of numbers and temporal values, which kind a value is:
// what sort_cmp orders by where the values cannot be compared.
int sort_family(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::Date:
      return 1;
    case Kind::LocalTime:
      return 2;
    case Kind::Time:
      return 3;
    case Kind::LocalDateTime:
      return 4;
    case Kind::DateTime:
      return 5;
    case Kind::Duration:
      return 6;
    default:
      return 0;
  }
}

// An integer against a float that is not NaN, exactly: a float at or past
// 2^63 in size is beyond every integer; any other is split into its
// integer part, which fits, and its fraction.
std::weak_ordering int_float_cmp(int64_t i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(d)) return std::weak_ordering::less;  // NaN ranks above the numbers
  if (d >= kTwo63) return std::weak_ordering::less;
  if (d < -kTwo63) return std::weak_ordering::greater;
  const double whole = std::trunc(d);
  const auto t = static_cast<int64_t>(whole);
  if (i != t) return i <=> t;
  const double fraction = d - whole;
  if (fraction > 0) return std::weak_ordering::less;
  if (fraction < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering to_weak(std::partial_ordering p) {
  if (p == std::partial_ordering::less) return std::weak_ordering::less;
  if (p == std::partial_ordering::greater) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The natural order of two values that are not both lists.
std::partial_ordering cmp_leaf(const CypherValue& a, const CypherValue& b) {
  constexpr auto unordered = std::partial_ordering::unordered;
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  if (ka == Kind::Integer && kb == Kind::Float) return static_cast<double>(a.as_int()) <=> b.as_float();
  if (ka == Kind::Float && kb == Kind::Integer) return a.as_float() <=> static_cast<double>(b.as_int());
  if (ka != kb) return unordered;
  switch (ka) {
    case Kind::Null:
      return std::partial_ordering::equivalent;
    case Kind::Bool:
      return a.as_bool() <=> b.as_bool();
    case Kind::Integer:
      return a.as_int() <=> b.as_int();
    case Kind::Float:
      return a.as_float() <=> b.as_float();
    case Kind::String:
      return a.as_string() <=> b.as_string();
    case Kind::Date:
      return a.as_date().date <=> b.as_date().date;
    case Kind::LocalTime:
      return a.as_local_time().nanos <=> b.as_local_time().nanos;
    case Kind::Time:
      return utc_nanos(a.as_time()) <=> utc_nanos(b.as_time());
    case Kind::LocalDateTime: {
      const auto x = a.as_local_datetime();
      const auto y = b.as_local_datetime();
      if (auto c = x.date <=> y.date; c != 0) return c;
      return x.nanos <=> y.nanos;
    }
    case Kind::DateTime:
      return instant_nanos(a.as_datetime()) <=> instant_nanos(b.as_datetime());
    case Kind::List:  // lists are the caller's
    case Kind::Map:
    case Kind::Node:
    case Kind::Edge:
    case Kind::NodeRef:
    case Kind::EdgeRef:
    case Kind::Path:
    case Kind::Duration:
      return unordered;
  }
  VERIFY_NOT_REACHED();
}

// Compares two lists element by element, descending into pairs of lists
// without recursion; `leaf` compares every other pair. The first pair that
// is not equivalent decides; otherwise the shorter list is less.
template <typename Ordering, typename Leaf>
Ordering walk_lists(const CypherList& a, const CypherList& b, Leaf&& leaf) {
  struct Frame {
    const CypherList* a;
    const CypherList* b;
    size_t next;
  };
  boost::container::small_vector<Frame, 8> stack;
  stack.push_back({&a, &b, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.a->size() || f.next == f.b->size()) {
      if (f.a->size() != f.b->size()) return f.a->size() < f.b->size() ? Ordering::less : Ordering::greater;
      stack.pop_back();
      continue;
    }
    const CypherValue& x = (*f.a)[f.next];
    const CypherValue& y = (*f.b)[f.next];
    ++f.next;
    if (x.kind() == Kind::List && y.kind() == Kind::List) {
      stack.push_back({&x.as_list(), &y.as_list(), 0});
      continue;
    }
    const Ordering r = leaf(x, y);
    if (r != 0) return r;  // unordered included: it is not 0 either
  }
  return Ordering::equivalent;
}

// The children of a list, map or path, for the walks of equality.
size_t child_count(const CypherValue& v) {
  if (v.kind() == Kind::List) return v.as_list().size();
  if (v.kind() == Kind::Map) return v.as_map().size();
  return v.as_path().nodes.size() + v.as_path().edges.size();
}

const CypherValue& child_at(const CypherValue& v, size_t i) {
  if (v.kind() == Kind::List) return v.as_list()[i];
  if (v.kind() == Kind::Map) return v.as_map().entries()[i].second;
  const CypherPath& p = v.as_path();
  return i < p.nodes.size() ? p.nodes[i] : p.edges[i - p.nodes.size()];
}

// Two lists, two maps or two paths that can be walked pairwise: the same
// number of elements, of entries under the same keys, or of nodes and of
// relationships.
bool same_shape(const CypherValue& a, const CypherValue& b) {
  if (a.kind() == Kind::List) return a.as_list().size() == b.as_list().size();
  if (a.kind() == Kind::Map) {
    const auto& x = a.as_map().entries();
    const auto& y = b.as_map().entries();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first) return false;
    return true;
  }
  return a.as_path().nodes.size() == b.as_path().nodes.size() &&
         a.as_path().edges.size() == b.as_path().edges.size();
}

bool both(const CypherValue& a, const CypherValue& b, Kind k) { return a.kind() == k && b.kind() == k; }

// Equality of two values that are not a pair of lists, maps or paths.
bool equal_leaf(const CypherValue& a, const CypherValue& b) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  auto is_node = [](Kind k) { return k == Kind::Node || k == Kind::NodeRef; };
  auto is_edge = [](Kind k) { return k == Kind::Edge || k == Kind::EdgeRef; };
  if (is_node(ka) && is_node(kb)) {
    auto id = [](const CypherValue& v) { return v.kind() == Kind::Node ? v.as_node().id : v.as_node_ref(); };
    return id(a) == id(b);
  }
  if (is_edge(ka) && is_edge(kb)) {
    auto id = [](const CypherValue& v) {
      return v.kind() == Kind::Edge ? v.as_edge().id : v.as_edge_ref().id;
    };
    return id(a) == id(b);
  }
  if (ka == Kind::Duration && kb == Kind::Duration) return a.as_duration() == b.as_duration();
  if (ka == Kind::List || ka == Kind::Map || ka == Kind::Path) return false;  // against another kind
  // Every remaining pair is equal exactly when its natural order says so:
  // numbers (NaN is unordered), strings, booleans, null and the temporals.
  return cmp_leaf(a, b) == std::partial_ordering::equivalent;
}

// Visits two values pair by pair: `visit(x, y, open)` answers false to stop
// the walk with false, and calls open(x, y) to have the children of two
// containers of the same shape visited pairwise afterwards.
template <typename Visit>
bool walk_pairs(const CypherValue& a, const CypherValue& b, Visit&& visit) {
  struct Frame {
    const CypherValue* a;
    const CypherValue* b;
    size_t next;
    size_t count;
  };
  boost::container::small_vector<Frame, 8> stack;
  auto open = [&stack](const CypherValue& x, const CypherValue& y) {
    stack.push_back({&x, &y, 0, child_count(x)});
  };
  if (!visit(a, b, open)) return false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.count) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    if (!visit(child_at(*f.a, i), child_at(*f.b, i), open)) return false;  // `f` may dangle after this
  }
  return true;
}

}  // namespace

std::partial_ordering cmp_same_kind(const CypherValue& a, const CypherValue& b) {
  if (both(a, b, Kind::List)) return walk_lists<std::partial_ordering>(a.as_list(), b.as_list(), cmp_leaf);
  return cmp_leaf(a, b);
}

namespace {

// A total order over values: `leaf` compares every pair that is not two
// lists; lists go element by element.
template <typename Leaf>
std::weak_ordering total_order(const CypherValue& a, const CypherValue& b, Leaf&& leaf) {
  // The common sort keys settle in one comparison.
  if (a.kind() == b.kind()) {
    if (a.kind() == Kind::Integer) return a.as_int() <=> b.as_int();
    if (a.kind() == Kind::String) return a.as_string() <=> b.as_string();
  }
  if (both(a, b, Kind::List)) return walk_lists<std::weak_ordering>(a.as_list(), b.as_list(), leaf);
  return leaf(a, b);
}

}  // namespace

std::weak_ordering order_cmp(const CypherValue& a, const CypherValue& b) {
  return total_order(a, b, [](const CypherValue& x, const CypherValue& y) -> std::weak_ordering {
    const std::partial_ordering natural = cmp_leaf(x, y);
    if (natural != std::partial_ordering::unordered) return to_weak(natural);
    return order_rank(x) <=> order_rank(y);
  });
}

std::weak_ordering sort_cmp(const CypherValue& a, const CypherValue& b) {
  return total_order(a, b, [](const CypherValue& x, const CypherValue& y) -> std::weak_ordering {
    if (x.kind() == Kind::Integer && y.kind() == Kind::Float) return int_float_cmp(x.as_int(), y.as_float());
    if (x.kind() == Kind::Float && y.kind() == Kind::Integer)
      return 0 <=> int_float_cmp(y.as_int(), x.as_float());
    const std::partial_ordering natural = cmp_leaf(x, y);
    if (natural != std::partial_ordering::unordered) return to_weak(natural);
    if (const std::weak_ordering r = order_rank(x) <=> order_rank(y); r != 0) return r;
    return sort_family(x) <=> sort_family(y);
  });
}

bool values_equal(const CypherValue& a, const CypherValue& b) {
  auto same_containers = [](const CypherValue& x, const CypherValue& y) {
    return x.kind() == y.kind() &&
           (x.kind() == Kind::List || x.kind() == Kind::Map || x.kind() == Kind::Path);
  };
  if (!same_containers(a, b)) return equal_leaf(a, b);
  return walk_pairs(a, b, [&](const CypherValue& x, const CypherValue& y, auto&& open) {
    if (!same_containers(x, y)) return equal_leaf(x, y);
    if (!same_shape(x, y)) return false;
    open(x, y);
    return true;
  });
}

CypherValue cypher_equals(const CypherValue& a, const CypherValue& b) {
  // A false pair anywhere makes the whole answer false, whatever else is
  // found; a null pair makes it null unless some pair is false. So the walk
  // stops at the first false and remembers whether it met a null.
  enum class Pair { Equal, Unequal, Unknown, Open };
  auto judge = [](const CypherValue& x, const CypherValue& y) {
    if (x.is_null() || y.is_null()) return Pair::Unknown;
    if (is_nan(x) || is_nan(y)) return Pair::Unequal;
    if (both(x, y, Kind::List) || both(x, y, Kind::Map)) return same_shape(x, y) ? Pair::Open : Pair::Unequal;
    return values_equal(x, y) ? Pair::Equal : Pair::Unequal;
  };
  const Pair top = judge(a, b);
  if (top != Pair::Open) return top == Pair::Unknown ? CypherValue() : CypherValue(top == Pair::Equal);

  bool saw_null = false;
  const bool equal = walk_pairs(a, b, [&](const CypherValue& x, const CypherValue& y, auto&& open) {
    switch (judge(x, y)) {
      case Pair::Equal:
        return true;
      case Pair::Unequal:
        return false;
      case Pair::Unknown:
        saw_null = true;
        return true;
      case Pair::Open:
        open(x, y);
        return true;
    }
    VERIFY_NOT_REACHED();
  });
  if (!equal) return CypherValue(false);
  return saw_null ? CypherValue() : CypherValue(true);
}

}  // namespace cypher
