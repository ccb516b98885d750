#pragma once

// Short forms for the tests of the temporal operations: a result shown as
// its kind and canonical text ("Date 2024-02-29", "null", or the error's
// message), so that a table of calls reads like the query it stands for.

#include <span>
#include <string>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"
#include "cypher/temporal/text_form.h"
#include "cypher/temporal/text_parse.h"

namespace cypher::temporal::test_support {

inline std::string show(const CypherValue& v) {
  switch (v.kind()) {
    case CypherValue::Kind::Null:
      return "null";
    case CypherValue::Kind::Date:
      return "Date " + text_of(v.as_date());
    case CypherValue::Kind::LocalTime:
      return "LocalTime " + text_of(v.as_local_time());
    case CypherValue::Kind::Time:
      return "Time " + text_of(v.as_time());
    case CypherValue::Kind::LocalDateTime:
      return "LocalDateTime " + text_of(v.as_local_datetime());
    case CypherValue::Kind::DateTime:
      return "DateTime " + text_of(v.as_datetime());
    case CypherValue::Kind::Duration:
      return "Duration " + text_of(v.as_duration());
    default:
      return std::string(v.type_name());
  }
}

inline std::string show(const QueryExpected<CypherValue>& r) { return r ? show(*r) : r.error().message(); }

// Values from their texts. Precondition: the text reads.
inline CypherValue D(std::string_view t) { return CypherValue(CypherDate{parse_date(t).value()}); }
inline CypherValue LT(std::string_view t) { return CypherValue(parse_local_time(t).value()); }
inline CypherValue T(std::string_view t) { return CypherValue(parse_time(t).value()); }
inline CypherValue LDT(std::string_view t) { return CypherValue(parse_local_datetime(t).value()); }
inline CypherValue DT(std::string_view t) { return CypherValue(parse_datetime(t).value()); }
inline CypherValue DUR(std::string_view t) { return CypherValue(parse_duration(t).value()); }

// A call of one operation and what it shows.
using Operation = QueryExpected<CypherValue> (*)(std::span<const CypherValue>);
struct Call {
  Operation operation;
  std::vector<CypherValue> args;
  std::string expected;
};

}  // namespace cypher::temporal::test_support
