#pragma once

// Text forms of floating-point numbers, shared by every layer so that a value
// prints the same in logs, query results and diagnostics. All forms start
// from the shortest decimal digits that read back to the same value, and none
// depends on the C locale.

#include <optional>
#include <string>
#include <string_view>

namespace core::format {

// A finite, non-zero float as shortest digits: value = ±d.ddd × 10^exponent,
// with `digits` holding d ddd (no leading or trailing zeros).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Precondition: v is finite and not zero.
[[nodiscard]] ShortestDecimal shortest_decimal(double v);
[[nodiscard]] ShortestDecimal shortest_decimal(float v);

// Positional layout without exponent, always with a fractional part:
// 1.0, 0.00015, 12345678901234567000.0.
[[nodiscard]] std::string layout_plain(const ShortestDecimal& d);

// Exponent layout with the fraction only when there is one and no '+' or
// leading zeros in the exponent: 1e16, 1.5e-5, -2.25e300.
[[nodiscard]] std::string layout_exponent(const ShortestDecimal& d);

// The diagnostic form of stored floats: plain layout, except that magnitudes
// of at least 1e16, or below 1e-4 but not zero, use the exponent layout; zero
// is 0.0 or -0.0; the special values are NaN, inf and -inf.
[[nodiscard]] std::string debug_float(double v);
[[nodiscard]] std::string debug_float(float v);

// Reads an unsigned decimal number: digits with an optional point and
// fraction (at least one digit in all), then an optional exponent ("e" or
// "E", an optional sign, digits). Nothing else: no sign, spaces or special
// values. Correctly rounded; magnitudes past the double range read as
// infinity, those below its smallest as zero. Empty when the text is not of
// that form.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

}  // namespace core::format
