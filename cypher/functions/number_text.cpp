/*
 * Writes integers and floats as text, and reads signed integers in a radix from 2 to 36, reporting
 * empty text, bad digits and overflow in either direction as distinct errors.
 */
#include "cypher/functions/number_text.h"

#include <cmath>

#include <fmt/format.h>

#include "core/format/float_text.h"
#include "core/util/assert.h"
#include "core/util/checked.h"

namespace cypher::functions {

std::string format_integer(int64_t value) { return fmt::format("{}", value); }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Both zeros compare equal to 0, so the sign bit is what tells "-0" from "0".
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  std::string text = core::format::layout_plain(core::format::shortest_decimal(value));
  // The plain layout always has a fraction; this form drops a bare ".0".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::expected<int64_t, IntegerTextError> parse_int_radix(std::string_view text, unsigned radix) {
  // 36 is the limit because the digits are 0-9 followed by the 26 letters, in either case.
  VERIFY(radix >= 2 && radix <= 36);
  if (text.empty()) return std::unexpected(IntegerTextError::Empty);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    // A sign alone is an invalid digit, not empty text.
    if (text.empty()) return std::unexpected(IntegerTextError::InvalidDigit);
  }
  const auto radix64 = static_cast<int64_t>(radix);
  int64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = static_cast<unsigned>(c - 'A') + 10;
    else
      return std::unexpected(IntegerTextError::InvalidDigit);
    // In radix 16, 'f' is 15 and passes, while 'g' is 16 and fails.
    if (digit >= radix) return std::unexpected(IntegerTextError::InvalidDigit);
    // Accumulate towards the sign so that the most negative value fits.
    auto scaled = core::util::checked_mul(value, radix64);
    auto next = scaled ? (negative ? core::util::checked_sub(*scaled, static_cast<int64_t>(digit))
                                   : core::util::checked_add(*scaled, static_cast<int64_t>(digit)))
                       : std::nullopt;
    // Parsing stops at the first problem from the left, so overflow hides a bad character further
    // on.
    if (!next)
      return std::unexpected(negative ? IntegerTextError::NegativeOverflow : IntegerTextError::PositiveOverflow);
    value = *next;
  }
  return value;
}

}  // namespace cypher::functions
