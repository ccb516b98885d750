/*
 * Measures, slices and builds lists, and takes paths apart into their nodes or relationships.
 * Building a range takes two stages: the arguments are first validated and reduced to a start, a
 * step and a count, then the size is checked against the result budget before the list is
 * allocated. Copying a tail and filling a range step a deadline meter, whose error ends the call
 * through TRY and drops the partial list.
 */
#include "cypher/functions/list_functions.h"

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/functions/result_budget.h"

namespace cypher::functions {

namespace {

using Kind = CypherValue::Kind;

QueryExpected<CypherValue> size(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  // Bytes of the UTF-8 text, not characters.
  if (value.kind() == Kind::String) return CypherValue(static_cast<int64_t>(value.as_string().size()));
  if (value.kind() == Kind::List) return CypherValue(static_cast<int64_t>(value.as_list().size()));
  // The length of a path is its number of relationships: three nodes joined by two relationships
  // give 2.
  if (value.kind() == Kind::Path) return CypherValue(static_cast<int64_t>(value.as_path().edges.size()));
  return std::unexpected(QueryError::type(
      fmt::format("size()/length() requires a string, list, or path, got {}", value.type_name())));
}

// Head, last or tail of a list; `error` is the text for another kind.
QueryExpected<CypherValue> list_part(ListFunction function, const CypherValue& value, const char* error) {
  if (value.is_null()) return CypherValue();
  if (value.kind() != Kind::List) return std::unexpected(QueryError::type(error));
  const CypherList& list = value.as_list();
  if (function == ListFunction::Tail) {
    // The tail of an empty list is an empty list, whereas its head and last are null. Returning
    // here also keeps subspan(1) valid, as its offset may not exceed the size.
    if (list.empty()) return CypherValue(CypherList{});
    frame::DeadlineMeter meter;
    CypherList rest;
    TRY(frame::append_copies(rest, std::span(list).subspan(1), meter));
    return CypherValue(std::move(rest));
  }
  if (list.empty()) return CypherValue();
  return function == ListFunction::Head ? list.front() : list.back();
}

QueryExpected<CypherValue> range(std::span<const CypherValue> args) {
  const IntegerRange bounds = TRY(integer_range(args));
  if (bounds.empty) return CypherValue(CypherList{});
  constexpr uint64_t kValueBytes = sizeof(CypherValue);
  // Saturating arithmetic matters here: over the whole integer range `more` is 2^64 - 1, and plain
  // arithmetic would wrap the total to 0 and pass the check. The added kValueBytes pays for the
  // first value.
  TRY(check_result_bytes("range", core::util::saturating_add(
                                      core::util::saturating_mul(bounds.more, kValueBytes), kValueBytes)));

  CypherList values;
  // The cast and the + 1 cannot overflow, because the check above has bounded the count.
  values.reserve(static_cast<size_t>(bounds.more) + 1);
  int64_t value = bounds.start;
  // The first value is added outside the loop, since `more` counts only those after it. For
  // range(1, 10, 3) it is 3, giving 1, then 4, 7 and 10.
  values.emplace_back(value);
  frame::DeadlineMeter meter;
  for (uint64_t i = 0; i < bounds.more; ++i) {
    TRY(meter.step());
    value = core::util::wrapping_add(value, bounds.step);
    values.emplace_back(value);
  }
  return CypherValue(std::move(values));
}

QueryExpected<CypherValue> path_part(ListFunction function, const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  // Anything other than Nodes is treated as Relationships; the dispatcher sends only these two.
  const bool nodes = function == ListFunction::Nodes;
  if (value.kind() != Kind::Path)
    return std::unexpected(
        QueryError::type(nodes ? "nodes() requires a path" : "relationships() requires a path"));
  const CypherPath& path = value.as_path();
  return CypherValue(nodes ? path.nodes : path.edges);
}

}  // namespace

QueryExpected<IntegerRange> integer_range(std::span<const CypherValue> args) {
  if (args.size() != 2 && args.size() != 3)
    return std::unexpected(QueryError::type("range() requires 2 or 3 arguments"));
  // Null is rejected here like any other non-integer, so range(null, 3) is an error where the
  // other functions in this file return null.
  for (const CypherValue& arg : args)
    if (arg.kind() != Kind::Integer)
      return std::unexpected(
          QueryError::type("range() requires integer arguments").with_kind(QueryError::Kind::Argument));
  const int64_t start = args[0].as_int();
  const int64_t end = args[1].as_int();
  const int64_t step = args.size() == 3 ? args[2].as_int() : 1;
  // Must precede the division below, which would otherwise divide by zero.
  if (step == 0)
    return std::unexpected(
        QueryError::type("range() step cannot be zero").with_kind(QueryError::Kind::Argument));
  // Empty when the start already lies beyond the end in the direction of the step, as in range(5,
  // 1). Equal bounds pass and give one value. Past this point the subtraction below cannot go
  // negative.
  if (step > 0 ? start > end : start < end) return IntegerRange{};

  // The number of values follows from the distance, computed on unsigned
  // 64 bits where it always fits; the values themselves never step past
  // the end, so the sequence ends at the edges of the integer range too.
  const uint64_t distance = step > 0 ? static_cast<uint64_t>(end) - static_cast<uint64_t>(start)
                                     : static_cast<uint64_t>(start) - static_cast<uint64_t>(end);
  // Negating as unsigned also works for the most negative step, whose magnitude 2^63 does not fit
  // in int64_t.
  const uint64_t stride = step > 0 ? static_cast<uint64_t>(step) : uint64_t{0} - static_cast<uint64_t>(step);
  // Division rounds down, so an end that is not hit exactly is left out: range(1, 6, 2) has
  // distance 5 and 2 more values, giving 1, 3, 5.
  const uint64_t more = distance / stride;  // values after the first
  return IntegerRange{start, step, more, false};
}

QueryExpected<CypherValue> call_list_function(ListFunction function, std::span<const CypherValue> args) {
  switch (function) {
    case ListFunction::Size:
      return size(args[0]);
    case ListFunction::Head:
      return list_part(function, args[0], "head() requires a list");
    case ListFunction::Last:
      return list_part(function, args[0], "last() requires a list");
    case ListFunction::Tail:
      return list_part(function, args[0], "tail() requires a list");
    case ListFunction::Range:
      // Takes the whole span because its argument count varies; integer_range checks it.
      return range(args);
    case ListFunction::Nodes:
    case ListFunction::Relationships:
      return path_part(function, args[0]);
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::functions
