/*
 * Maps a query value to the key a property index is searched with. The equality path first turns
 * away strings and numbers for which the index and the query's equality disagree, then hands the
 * rest to the range path, which maps by kind alone. An empty result means the index cannot answer,
 * not that nothing matches.
 */
#include "cypher/stored_values/index_keys.h"

#include <cstdint>
#include <string>

#include "core/util/assert.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::stored_values {

std::optional<core::graph::IndexKey> equality_index_key(const CypherValue& value) {
  constexpr int64_t kExactInt = int64_t{1} << 53;
  constexpr double kExactFloat = 9007199254740992.0;  // 2^53
  // The prefix alone decides, so a string with a damaged tag gets no key either.
  if (value.kind() == CypherValue::Kind::String && value.as_string().starts_with(kTemporalTagPrefix))
    return std::nullopt;
  if (value.kind() == CypherValue::Kind::Integer) {
    const int64_t i = value.as_int();
    // 2^53 itself passes: as an integer it differs from a stored 2^53 + 1. The float 2^53 equals
    // that integer after rounding, so the float bound below leaves it out.
    if (i == 0 || i > kExactInt || i < -kExactInt) return std::nullopt;
  }
  if (value.kind() == CypherValue::Kind::Float) {
    const double f = value.as_float();
    // Written as a negated range so that NaN, which fails the < test, is turned away too.
    if (!(f != 0.0 && f < kExactFloat && f > -kExactFloat)) return std::nullopt;
  }
  return ordering_index_key(value);
}

std::optional<core::graph::IndexKey> ordering_index_key(const CypherValue& value) {
  switch (value.kind()) {
    case CypherValue::Kind::Bool:
      return core::graph::IndexKey(value.as_bool());
    case CypherValue::Kind::Integer:
      return core::graph::IndexKey(value.as_int());
    case CypherValue::Kind::Float:
      return core::graph::IndexKey(value.as_float());
    case CypherValue::Kind::String:
      return core::graph::IndexKey(std::string(value.as_string()));
    case CypherValue::Kind::Null:
    case CypherValue::Kind::List:
    case CypherValue::Kind::Map:
    case CypherValue::Kind::Node:
    case CypherValue::Kind::Edge:
    case CypherValue::Kind::NodeRef:
    case CypherValue::Kind::EdgeRef:
    case CypherValue::Kind::Path:
    case CypherValue::Kind::Date:
    case CypherValue::Kind::LocalTime:
    case CypherValue::Kind::Time:
    case CypherValue::Kind::LocalDateTime:
    case CypherValue::Kind::DateTime:
    case CypherValue::Kind::Duration:
      return std::nullopt;
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::stored_values
