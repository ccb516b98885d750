#pragma once

// The one text form of numbers in the query language: toString, the
// canonical text of expressions, literals in rendered statements and column
// names all go through these, so a number prints the same everywhere.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cypher {

// Decimal digits, a leading "-" for negatives, no grouping or padding.
[[nodiscard]] std::string format_integer(int64_t value);

// The shortest decimal text that reads back as the same double, without an
// exponent and without a forced fraction: 1.0 -> "1", 0.5 -> "0.5",
// 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf"/"-inf".
[[nodiscard]] std::string format_float(double value);

enum class IntegerTextError {
  Empty,
  InvalidDigit,
  PositiveOverflow,
  NegativeOverflow,
};

// Reads the whole text as a signed 64-bit integer in `radix` (2 to 36): one
// optional leading sign, then digits of the radix (letters in either case
// above 10). Nothing else is accepted: no spaces, underscores or points.
[[nodiscard]] std::expected<int64_t, IntegerTextError> parse_int_radix(std::string_view text, unsigned radix);

// Reads the whole text as a float: an optional sign, then decimal digits
// with an optional point and fraction (or a point and digits), then an
// optional exponent ("e" or "E", optional sign, digits); or "inf",
// "infinity" or "nan" in any letter case after the optional sign. Nothing
// else is accepted: no spaces, underscores or hexadecimal forms. The value
// is the nearest double, whatever the locale; a magnitude too large for a
// double gives an infinity, one too small a zero of the text's sign. Empty
// when the text does not match.
[[nodiscard]] std::optional<double> parse_float_text(std::string_view text);

}  // namespace cypher
