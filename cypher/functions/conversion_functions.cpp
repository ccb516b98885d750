/*
 * Converts values between kinds, switching on the kind of the argument. The four conversions share
 * one scheme: Null stays Null, a value already of the target kind is returned as it is, and a kind
 * with no conversion is a type error naming source and target. Text is parsed, and text that does
 * not parse gives Null. The entry point relies on the caller having checked the count for all
 * functions but coalesce.
 */
#include "cypher/functions/conversion_functions.h"

#include <string_view>

#include <fmt/format.h>

#include "core/unicode/case_mapping.h"
#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/overloaded.h"
#include "cypher/number_text.h"
#include "cypher/temporal/text_form.h"

namespace cypher::functions {

namespace {

using Kind = CypherValue::Kind;

QueryError cannot_convert(const CypherValue& value, std::string_view target) {
  return QueryError::type(fmt::format("cannot convert {} to {}", value.type_name(), target));
}

// The six temporal kinds close the list of kinds, whose order is fixed.
bool is_temporal(Kind kind) { return kind >= Kind::Date && kind <= Kind::Duration; }

// Text comes back unchanged, without added quotes. Temporal kinds are picked out in the default
// branch, which also meets the precondition of temporal_to_string; whatever remains is an error.
QueryExpected<CypherValue> to_string(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::Bool:
      return CypherValue(value.as_bool() ? "true" : "false");
    case Kind::Integer:
      return CypherValue(format_integer(value.as_int()));
    case Kind::Float:
      return CypherValue(format_float(value.as_float()));
    case Kind::String:
      return value;
    default:
      if (is_temporal(value.kind())) return CypherValue(temporal_to_string(value));
      return std::unexpected(cannot_convert(value, "STRING"));
  }
}

QueryExpected<CypherValue> to_integer(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::Bool:
      return CypherValue(int64_t{value.as_bool() ? 1 : 0});
    case Kind::Integer:
      return value;
    case Kind::Float:
      // Values beyond the 64-bit range stop at its ends, so 1e300 gives 9223372036854775807.
      return CypherValue(core::util::saturating_float_to_int<int64_t>(value.as_float()));
    case Kind::String: {
      const std::string_view text = value.as_string();
      // Integer parsing goes first to keep large values exact: "9007199254740993" read as a double
      // would end in 2.
      if (auto i = parse_int_radix(text, 10)) return CypherValue(*i);
      // "9223372036854775808" overflows as an integer text and saturates as
      // a float text.
      if (auto f = parse_float_text(text))
        return CypherValue(core::util::saturating_float_to_int<int64_t>(*f));
      return CypherValue();
    }
    default:
      return std::unexpected(cannot_convert(value, "INTEGER"));
  }
}

// Booleans are refused here, although to_integer accepts them as 1 and 0.
QueryExpected<CypherValue> to_float(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::Integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return CypherValue(static_cast<double>(value.as_int()));
    case Kind::Float:
      return value;
    case Kind::String: {
      if (auto f = parse_float_text(value.as_string())) return CypherValue(*f);
      return CypherValue();
    }
    default:
      return std::unexpected(cannot_convert(value, "FLOAT"));
  }
}

// Any integer but 0 is true. Text matches in any letter case, so "TRUE" is true while "1" gives
// Null. Floats are a type error.
QueryExpected<CypherValue> to_boolean(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null:
      return CypherValue();
    case Kind::Bool:
      return value;
    case Kind::Integer:
      return CypherValue(value.as_int() != 0);
    case Kind::String: {
      // No trimming: " true" is not a boolean text.
      const std::string lower = core::unicode::to_lower(value.as_string());
      if (lower == "true") return CypherValue(true);
      if (lower == "false") return CypherValue(false);
      return CypherValue();
    }
    default:
      return std::unexpected(cannot_convert(value, "BOOLEAN"));
  }
}

// Checks for an empty list itself, because its table entry has no fixed arity. The arguments are
// already evaluated, so stopping early saves no evaluation: of Null, 2 and 3 it returns 2, and of
// Nulls alone it returns Null.
QueryExpected<CypherValue> coalesce(std::span<const CypherValue> args) {
  if (args.empty()) return std::unexpected(QueryError::type("coalesce() requires at least one argument"));
  for (const CypherValue& arg : args)
    if (!arg.is_null()) return arg;
  return CypherValue();
}

}  // namespace

// The catch-all accepts every other alternative at compile time and fails at run time, so a new
// temporal kind would need its own handler here.
std::string temporal_to_string(const CypherValue& value) {
  std::string out;
  value.visit(core::util::Overloaded{
      [&](const CypherDate& v) { temporal::append_text(v, out); },
      [&](const CypherLocalTime& v) { temporal::append_text(v, out); },
      [&](const CypherTime& v) { temporal::append_text(v, out); },
      [&](const CypherLocalDateTime& v) { temporal::append_text(v, out); },
      [&](const CypherDateTime& v) { temporal::append_text(v, out); },
      [&](const CypherDuration& v) { temporal::append_text(v, out); },
      [](const auto&) { VERIFY_NOT_REACHED(); },
  });
  return out;
}

QueryExpected<CypherValue> call_conversion_function(ConversionFunction function,
                                                    std::span<const CypherValue> args) {
  switch (function) {
    case ConversionFunction::ToString:
      return to_string(args[0]);
    case ConversionFunction::ToInteger:
      return to_integer(args[0]);
    case ConversionFunction::ToFloat:
      return to_float(args[0]);
    case ConversionFunction::ToBoolean:
      return to_boolean(args[0]);
    // Unlike the conversions, this and Exists do not pass Null through: Null has a type name, and
    // Exists answers false for it.
    case ConversionFunction::TypeName:
      return CypherValue(args[0].type_name());
    case ConversionFunction::Exists:
      return CypherValue(!args[0].is_null());
    case ConversionFunction::Coalesce:
      return coalesce(args);
  }
  // Each case returns, so only a value outside the enumeration gets here.
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::functions
