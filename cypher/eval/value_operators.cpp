#include "cypher/eval/value_operators.h"

#include <cmath>
#include <iterator>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/container/small_vector.hpp>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/query_room.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/functions/text_search.h"
#include "cypher/temporal/arithmetic.h"
#include "cypher/temporal/duration_scaling.h"
#include "cypher/value_order.h"

namespace cypher::eval {

namespace {

using Kind = CypherValue::Kind;
using ast::BinaryOperator;
using ast::ComparisonOperator;
namespace cu = core::util;

bool is_number(const CypherValue& v) { return v.kind() == Kind::Integer || v.kind() == Kind::Float; }

double as_double(const CypherValue& v) {
  return v.kind() == Kind::Integer ? static_cast<double>(v.as_int()) : v.as_float();
}

QueryError numeric_operation_error(const CypherValue& l, const CypherValue& r) {
  return QueryError::type(fmt::format("numeric operation on {} and {}", l.type_name(), r.type_name()));
}

QueryError division_by_zero() {
  return QueryError::type("division by zero").with_kind(QueryError::Kind::Arithmetic);
}

// The items of `l` followed by those of `r`, copied.
QueryExpected<CypherValue> joined_lists(std::span<const CypherValue> l, std::span<const CypherValue> r) {
  frame::DeadlineMeter meter;
  CypherList out;
  out.reserve(l.size() + r.size());
  TRY(frame::append_copies(out, l, meter));
  TRY(frame::append_copies(out, r, meter));
  return CypherValue(std::move(out));
}

// A concatenation at least this large looks at the deadline first: a
// loop of few, huge concatenations (a text doubled by reduce) would
// otherwise run long between the loop's own looks.
constexpr uint64_t kDeadlineCopyBytes = uint64_t{1} << 20;

// The most text bytes times pattern instructions one `=~` may take on: a
// few seconds where the match steps through every instruction per byte.
constexpr uint64_t kMaxRegexWork = uint64_t{1} << 27;

// A concatenation builds a copy of both operands: it must fit what is left
// of the query's memory budget before it is built.
QueryExpected<void> room_for_copy_of(uint64_t l_bytes, uint64_t r_bytes) {
  const uint64_t bytes = l_bytes + r_bytes + 2 * sizeof(CypherValue);
  if (bytes >= kDeadlineCopyBytes)
    if (const frame::QueryContext* context = frame::current_query_context()) TRY(context->check_deadline());
  return frame::check_query_room(bytes);
}

QueryExpected<void> room_for_copies(const CypherValue& l, const CypherValue& r) {
  return room_for_copy_of(frame::value_heap_bytes(l), frame::value_heap_bytes(r));
}

QueryExpected<CypherValue> add_values(const CypherValue& l, const CypherValue& r) {
  const Kind kl = l.kind();
  const Kind kr = r.kind();
  if (kl == Kind::Integer && kr == Kind::Integer)
    return CypherValue(cu::wrapping_add(l.as_int(), r.as_int()));
  if (is_number(l) && is_number(r)) return CypherValue(as_double(l) + as_double(r));
  if (kl == Kind::String || kl == Kind::List || kr == Kind::List) TRY(room_for_copies(l, r));
  if (kl == Kind::String && kr == Kind::String) {
    frame::DeadlineMeter meter;
    return frame::joined_text(l.as_string(), r.as_string(), meter);
  }
  if (kr == Kind::Duration) return temporal::add_duration(l, r.as_duration());
  if (kl == Kind::Duration) return temporal::add_duration(r, l.as_duration());
  if (kl == Kind::List && kr == Kind::List) return joined_lists(l.as_list(), r.as_list());
  if (kl == Kind::List) return joined_lists(l.as_list(), std::span(&r, 1));
  if (kr == Kind::List) return joined_lists(std::span(&l, 1), r.as_list());
  return std::unexpected(QueryError::type(fmt::format("cannot add {} and {}", l.type_name(), r.type_name())));
}

QueryExpected<CypherValue> subtract(const CypherValue& l, const CypherValue& r) {
  if (r.kind() == Kind::Duration) {
    const CypherDuration d = r.as_duration();
    return temporal::add_duration(
        l, {cu::wrapping_neg(d.months), cu::wrapping_neg(d.days), cu::wrapping_neg(d.nanos)});
  }
  if (l.kind() == Kind::Integer && r.kind() == Kind::Integer)
    return CypherValue(cu::wrapping_sub(l.as_int(), r.as_int()));
  if (is_number(l) && is_number(r)) return CypherValue(as_double(l) - as_double(r));
  return std::unexpected(numeric_operation_error(l, r));
}

QueryExpected<CypherValue> multiply(const CypherValue& l, const CypherValue& r) {
  if (l.kind() == Kind::Integer && r.kind() == Kind::Integer)
    return CypherValue(cu::wrapping_mul(l.as_int(), r.as_int()));
  if (is_number(l) && is_number(r)) return CypherValue(as_double(l) * as_double(r));
  if (is_number(l) && r.kind() == Kind::Duration)
    return CypherValue(temporal::scale_duration(r.as_duration(), as_double(l)));
  if (l.kind() == Kind::Duration && is_number(r))
    return CypherValue(temporal::scale_duration(l.as_duration(), as_double(r)));
  return std::unexpected(numeric_operation_error(l, r));
}

QueryExpected<CypherValue> divide(const CypherValue& l, const CypherValue& r) {
  if (l.kind() == Kind::Integer && r.kind() == Kind::Integer) {
    if (r.as_int() == 0) return std::unexpected(division_by_zero());
    // The one quotient that does not fit, the smallest integer by -1,
    // wraps to itself as the other operators wrap.
    return CypherValue(cu::checked_div(l.as_int(), r.as_int()).value_or(l.as_int()));
  }
  if (is_number(l) && is_number(r)) return CypherValue(as_double(l) / as_double(r));
  if (l.kind() == Kind::Duration && is_number(r))
    return CypherValue(TRY(temporal::divide_duration(l.as_duration(), as_double(r))));
  return std::unexpected(numeric_operation_error(l, r));
}

QueryExpected<CypherValue> modulo(const CypherValue& l, const CypherValue& r) {
  if (l.kind() == Kind::Integer && r.kind() == Kind::Integer) {
    auto rem = cu::checked_rem(l.as_int(), r.as_int());  // x % -1 is 0
    if (!rem)
      return std::unexpected(QueryError::type("modulo by zero").with_kind(QueryError::Kind::Arithmetic));
    return CypherValue(*rem);
  }
  if (is_number(l) && is_number(r)) return CypherValue(std::fmod(as_double(l), as_double(r)));
  return std::unexpected(numeric_operation_error(l, r));
}

QueryExpected<CypherValue> power(const CypherValue& l, const CypherValue& r) {
  if (!is_number(l))
    return std::unexpected(QueryError::type(fmt::format("cannot exponentiate {}", l.type_name())));
  if (!is_number(r))
    return std::unexpected(QueryError::type(fmt::format("cannot exponentiate by {}", r.type_name())));
  return CypherValue(std::pow(as_double(l), as_double(r)));
}

// ---- comparison -----------------------------------------------------------

// Which values the orderings compare with each other; -1 for lists, which
// are compared element by element instead.
int comparability_class(Kind k) {
  switch (k) {
    case Kind::Integer:
    case Kind::Float:
      return 0;
    case Kind::String:
      return 1;
    case Kind::Bool:
      return 2;
    case Kind::List:
      return -1;
    case Kind::Map:
      return 3;
    case Kind::Node:
    case Kind::NodeRef:
      return 4;
    case Kind::Edge:
    case Kind::EdgeRef:
      return 5;
    case Kind::Path:
      return 6;
    case Kind::Date:
      return 7;
    case Kind::LocalTime:
      return 8;
    case Kind::Time:
      return 9;
    case Kind::LocalDateTime:
      return 10;
    case Kind::DateTime:
      return 11;
    case Kind::Duration:
      return 12;
    case Kind::Null:
      return 13;
  }
  VERIFY_NOT_REACHED();
}

bool is_nan(const CypherValue& v) { return v.kind() == Kind::Float && std::isnan(v.as_float()); }

bool holds(ComparisonOperator op, std::weak_ordering o) {
  switch (op) {
    case ComparisonOperator::Lt:
      return o < 0;
    case ComparisonOperator::Lte:
      return o <= 0;
    case ComparisonOperator::Gt:
      return o > 0;
    case ComparisonOperator::Gte:
      return o >= 0;
    case ComparisonOperator::Eq:
    case ComparisonOperator::Neq:
      break;
  }
  VERIFY_NOT_REACHED();
}

// An ordering of two values that are not both lists.
CypherValue order_leaf(const CypherValue& l, ComparisonOperator op, const CypherValue& r) {
  if (l.is_null() || r.is_null()) return CypherValue();
  const int cl = comparability_class(l.kind());
  if (cl < 0 || cl != comparability_class(r.kind())) return CypherValue();
  if (is_nan(l) || is_nan(r)) return CypherValue(false);
  return CypherValue(holds(op, order_cmp(l, r)));
}

// Ordering of two lists. Element pairs are judged by their equality first:
// an equal pair is passed over, an unknown one makes the answer unknown, and
// the first unequal pair decides by its own ordering (unknown again when
// that ordering is). One walk yields both the equality and the ordering of
// nested lists, with an explicit stack, so deep nesting costs neither stack
// nor repeated work.
CypherValue order_lists(const CypherList& left, ComparisonOperator op, const CypherList& right) {
  struct Level {
    const CypherList* l;
    const CypherList* r;
    size_t i = 0;
    bool unequal = false;    // some pair was unequal
    bool some_null = false;  // some pair's equality was unknown
    bool unknown = false;    // the ordering is unknown so far
  };
  // A finished level: its equality (Null or Bool) and its ordering.
  struct Outcome {
    CypherValue eq;
    CypherValue order;
  };
  boost::container::small_vector<Level, 8> stack;
  stack.push_back({&left, &right});
  std::optional<Outcome> done;

  // Records one pair's equality and ordering; true when that decides the
  // level (an unequal pair with a known ordering).
  auto apply = [](Level& f, const CypherValue& eq, const CypherValue& order) {
    if (eq.is_null()) {
      f.some_null = true;
      f.unknown = true;
      return false;
    }
    if (eq.as_bool()) return false;
    f.unequal = true;
    if (order.is_null()) {
      f.unknown = true;
      return false;
    }
    return true;
  };

  while (true) {
    Level& f = stack.back();
    std::optional<Outcome> finished;
    if (done) {
      Outcome child = std::move(*done);
      done.reset();
      if (apply(f, child.eq, child.order))
        finished = Outcome{CypherValue(false), std::move(child.order)};
      else
        ++f.i;
    }
    const size_t common = std::min(f.l->size(), f.r->size());
    while (!finished && f.i < common) {
      const CypherValue& a = (*f.l)[f.i];
      const CypherValue& b = (*f.r)[f.i];
      if (a.kind() == Kind::List && b.kind() == Kind::List) break;
      CypherValue eq = cypher_equals(a, b);
      CypherValue order = !eq.is_null() && !eq.as_bool() ? order_leaf(a, op, b) : CypherValue();
      if (apply(f, eq, order))
        finished = Outcome{CypherValue(false), std::move(order)};
      else
        ++f.i;
    }
    if (!finished && f.i < common) {
      // Both elements are lists: walk them first.
      const Level child{&(*f.l)[f.i].as_list(), &(*f.r)[f.i].as_list()};
      stack.push_back(child);
      continue;
    }
    if (!finished) {
      const size_t nl = f.l->size();
      const size_t nr = f.r->size();
      CypherValue eq = nl != nr || f.unequal ? CypherValue(false)
                       : f.some_null         ? CypherValue()
                                             : CypherValue(true);
      CypherValue order = f.unknown ? CypherValue() : CypherValue(holds(op, nl <=> nr));
      finished = Outcome{std::move(eq), std::move(order)};
    }
    stack.pop_back();
    if (stack.empty()) return std::move(finished->order);
    done = std::move(finished);
  }
}

}  // namespace

QueryExpected<void> room_for_copy(const CypherValue& value) {
  // Below this a copy is one step of the many a query charges in batches.
  constexpr uint64_t kLookedAtBytes = uint64_t{64} << 10;
  uint64_t bytes = 0;
  if (value.kind() == Kind::String)
    bytes = value.as_string().size();
  else if (value.kind() == Kind::List)
    bytes = value.as_list().size() * sizeof(CypherValue);
  else if (value.kind() == Kind::Map)
    bytes = value.as_map().size() * sizeof(CypherMap::Entry);
  if (bytes < kLookedAtBytes) return {};
  return frame::check_query_room(bytes);
}

QueryExpected<void> append_in_place(CypherValue& list, CypherValue right, uint64_t& list_bytes) {
  const uint64_t right_bytes = frame::value_heap_bytes(right);
  TRY(room_for_copy_of(list_bytes, right_bytes));
  CypherList& items = list.mutable_list();
  if (right.kind() == Kind::List) {
    CypherList& more = right.mutable_list();
    items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    list_bytes += right_bytes;
  } else {
    items.push_back(std::move(right));
    list_bytes += sizeof(CypherValue) + right_bytes;
  }
  return {};
}

QueryExpected<CypherValue> arith_binary(const CypherValue& left, BinaryOperator op,
                                        const CypherValue& right) {
  if (left.is_null() || right.is_null()) return CypherValue();
  switch (op) {
    case BinaryOperator::Add:
      return add_values(left, right);
    case BinaryOperator::Sub:
      return subtract(left, right);
    case BinaryOperator::Mul:
      return multiply(left, right);
    case BinaryOperator::Div:
      return divide(left, right);
    case BinaryOperator::Mod:
      return modulo(left, right);
    case BinaryOperator::Pow:
      return power(left, right);
    case BinaryOperator::Xor:
      return CypherValue(*truth_of(left) != *truth_of(right));
    case BinaryOperator::And:
    case BinaryOperator::Or:
      break;
  }
  return std::unexpected(
      QueryError::runtime("AND and OR are not arithmetic operators").with_kind(QueryError::Kind::Internal));
}

CypherValue compare_op(const CypherValue& left, ComparisonOperator op, const CypherValue& right) {
  if (left.is_null() || right.is_null()) return CypherValue();
  switch (op) {
    case ComparisonOperator::Eq:
      return cypher_equals(left, right);
    case ComparisonOperator::Neq: {
      CypherValue eq = cypher_equals(left, right);
      return eq.is_null() ? eq : CypherValue(!eq.as_bool());
    }
    case ComparisonOperator::Lt:
    case ComparisonOperator::Lte:
    case ComparisonOperator::Gt:
    case ComparisonOperator::Gte:
      break;
  }
  if (left.kind() == Kind::List) {
    if (right.kind() != Kind::List) return CypherValue();
    return order_lists(left.as_list(), op, right.as_list());
  }
  return order_leaf(left, op, right);
}

QueryExpected<CypherValue> list_contains(const CypherValue& element, const CypherList& list) {
  if (list.empty()) return CypherValue(false);
  if (element.is_null()) return CypherValue();
  bool unknown = false;
  frame::DeadlineMeter meter;
  for (const CypherValue& item : list) {
    TRY(meter.step());
    const CypherValue eq = cypher_equals(element, item);
    if (eq.is_null())
      unknown = true;
    else if (eq.as_bool())
      return CypherValue(true);
  }
  return unknown ? CypherValue() : CypherValue(false);
}

QueryExpected<CypherValue> string_predicate(const CypherValue& left, ast::StringOperator op,
                                            const CypherValue& right) {
  if (left.kind() != Kind::String || right.kind() != Kind::String) return CypherValue();
  const std::string_view s = left.as_string();
  const std::string_view t = right.as_string();
  switch (op) {
    case ast::StringOperator::StartsWith:
      return CypherValue(s.starts_with(t));
    case ast::StringOperator::EndsWith:
      return CypherValue(s.ends_with(t));
    case ast::StringOperator::Contains:
      return CypherValue(TRY(functions::text_contains(s, t)));
    case ast::StringOperator::Regex:
      break;
  }
  return CypherValue();
}

QueryExpected<CypherValue> regex_match(std::string_view pattern, std::string_view subject) {
  const frame::QueryContext* context = frame::current_query_context();
  std::shared_ptr<const re2::RE2> compiled;
  if (context != nullptr) {
    compiled = TRY(context->regex_cache().get_or_compile(pattern, &context->memory_budget()));
  } else {
    auto made = frame::RegexCache::compile(pattern);
    if (!made)
      return std::unexpected(QueryError::type(fmt::format("invalid regex: {}", made.error()))
                                 .with_kind(QueryError::Kind::Argument));
    compiled = std::move(*made);
  }
  // One match cannot be interrupted, and where the engine's automaton
  // outgrows its memory it steps through every instruction for every byte:
  // a match whose text and program are both large is refused instead.
  const uint64_t work = uint64_t{subject.size()} * static_cast<uint64_t>(compiled->ProgramSize());
  if (work > kMaxRegexWork)
    return std::unexpected(
        QueryError::runtime(fmt::format("regular expression match too costly: {} bytes of text against a "
                                        "pattern of {} instructions (at most {} bytes times instructions)",
                                        subject.size(), compiled->ProgramSize(), kMaxRegexWork))
            .with_kind(QueryError::Kind::Argument));
  if (context != nullptr && work >= kDeadlineCopyBytes) TRY(context->check_deadline());
  // The pattern must match the whole text, as queries written for Cypher
  // expect ('Jo' does not match "John").
  return CypherValue(re2::RE2::FullMatch(re2::StringPiece(subject.data(), subject.size()), *compiled));
}

}  // namespace cypher::eval
