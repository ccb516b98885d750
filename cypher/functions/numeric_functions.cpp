#include "cypher/functions/numeric_functions.h"

#include <atomic>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/checked.h"

namespace cypher::functions {

namespace {

using Kind = CypherValue::Kind;

// The counter of rand(): the same sequence after every start of the process.
std::atomic<uint64_t> g_rand_counter{42};

bool is_number(const CypherValue& value) {
  return value.kind() == Kind::Integer || value.kind() == Kind::Float;
}

double as_double(const CypherValue& value) {
  return value.kind() == Kind::Integer ? static_cast<double>(value.as_int()) : value.as_float();
}

// abs, ceil, floor and round: an integer stays the same integer (abs
// negates it with wrap-around); a float goes through `on_float`.
template <typename F>
QueryExpected<CypherValue> integral_or_float(const CypherValue& value, const char* error, bool negate_integer,
                                             F on_float) {
  if (value.is_null()) return CypherValue();
  if (value.kind() == Kind::Integer) {
    const int64_t i = value.as_int();
    return CypherValue(negate_integer && i < 0 ? core::util::wrapping_neg(i) : i);
  }
  if (value.kind() == Kind::Float) return CypherValue(on_float(value.as_float()));
  return std::unexpected(QueryError::type(error));
}

QueryExpected<CypherValue> sign(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  if (!is_number(value)) return std::unexpected(QueryError::type("sign() requires a numeric value"));
  if (value.kind() == Kind::Integer) {
    const int64_t i = value.as_int();
    return CypherValue(int64_t{i > 0 ? 1 : i < 0 ? -1 : 0});
  }
  const double f = value.as_float();  // NaN and -0.0 give 0
  return CypherValue(int64_t{f > 0 ? 1 : f < 0 ? -1 : 0});
}

// sqrt, exp, log and log10: always a float, IEEE results at the edges.
template <typename F>
QueryExpected<CypherValue> float_function(const CypherValue& value, const char* name, F f) {
  if (value.is_null()) return CypherValue();
  if (!is_number(value))
    return std::unexpected(
        QueryError::type(fmt::format("{}() requires a numeric argument, got {}", name, value.type_name())));
  return CypherValue(f(as_double(value)));
}

double next_rand() { return rand_value(g_rand_counter.fetch_add(1, std::memory_order_relaxed)); }

}  // namespace

double rand_value(uint64_t counter) {
  // Knuth's MMIX linear congruential step, on unsigned (wrapping) integers.
  // Over consecutive counters it only adds a constant, so the SplitMix64
  // finaliser mixes it before it becomes a value: otherwise successive
  // draws are a progression modulo 1 and two draws of one row correlate.
  uint64_t z = counter * 6364136223846793005ULL + 1442695040888963407ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1p-53;
}

QueryExpected<CypherValue> call_numeric_function(NumericFunction function,
                                                 std::span<const CypherValue> args) {
  switch (function) {
    case NumericFunction::Abs:
      return integral_or_float(args[0], "abs() requires a numeric value", true,
                               [](double f) { return std::fabs(f); });
    case NumericFunction::Ceil:
      return integral_or_float(args[0], "ceil() requires a numeric value", false,
                               [](double f) { return std::ceil(f); });
    case NumericFunction::Floor:
      return integral_or_float(args[0], "floor() requires a numeric value", false,
                               [](double f) { return std::floor(f); });
    case NumericFunction::Round:
      // Halves away from zero, exactly: 0.49999999999999994 stays below one
      // half and gives 0.
      return integral_or_float(args[0], "round() requires a numeric value", false,
                               [](double f) { return std::round(f); });
    case NumericFunction::Sign:
      return sign(args[0]);
    case NumericFunction::Sqrt:
      return float_function(args[0], "sqrt", [](double f) { return std::sqrt(f); });
    case NumericFunction::Exp:
      return float_function(args[0], "exp", [](double f) { return std::exp(f); });
    case NumericFunction::Log:
      return float_function(args[0], "log", [](double f) { return std::log(f); });
    case NumericFunction::Log10:
      return float_function(args[0], "log10", [](double f) { return std::log10(f); });
    case NumericFunction::E:
      return CypherValue(std::numbers::e);
    case NumericFunction::Pi:
      return CypherValue(std::numbers::pi);
    case NumericFunction::Rand:
      return CypherValue(next_rand());
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::functions
