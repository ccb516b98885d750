/*
 * Turns integers and doubles into text and reads them back, with no state shared between the
 * functions. Formatting settles NaN, infinities and zeros first, so the shortest-decimal layout
 * sees finite nonzero values only. Integer parsing builds the value digit by digit with checked
 * arithmetic. Float parsing matches the grammar itself, passes the body without its sign to
 * std::from_chars, and settles an out-of-range result from the decimal exponent.
 */
#include "cypher/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/format/float_text.h"
#include "core/util/assert.h"
#include "core/util/checked.h"

namespace cypher {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be in lower case, because only `text` is folded.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if ((text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] | 0x20) : text[i]) != lower[i])
      return false;
  return true;
}

}  // namespace

std::string format_integer(int64_t value) { return fmt::format("{}", value); }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Both zeros compare equal to 0, so the sign bit has to tell them apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  std::string text = core::format::layout_plain(core::format::shortest_decimal(value));
  // The plain layout always has a fraction; this form drops a bare ".0".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::expected<int64_t, IntegerTextError> parse_int_radix(std::string_view text, unsigned radix) {
  VERIFY(radix >= 2 && radix <= 36);
  if (text.empty()) return std::unexpected(IntegerTextError::Empty);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    // A lone sign counts as an invalid digit; Empty is kept for text with no characters at all.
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
    // Letters decode to 10 through 35 whatever the radix, so this check is what rejects 'g' (16)
    // in radix 16.
    if (digit >= radix) return std::unexpected(IntegerTextError::InvalidDigit);
    // Accumulate towards the sign so that the most negative value fits.
    auto scaled = core::util::checked_mul(value, radix64);
    // For "-9223372036854775808" in radix 10 the last step is -9223372036854775800 - 8, which just
    // fits; without the sign, adding 8 overflows.
    auto next = scaled ? (negative ? core::util::checked_sub(*scaled, static_cast<int64_t>(digit))
                                   : core::util::checked_add(*scaled, static_cast<int64_t>(digit)))
                       : std::nullopt;
    // Overflow ends the scan at once, so an invalid character further on is not reported.
    if (!next)
      return std::unexpected(negative ? IntegerTextError::NegativeOverflow
                                      : IntegerTextError::PositiveOverflow);
    value = *next;
  }
  return value;
}

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // The sign is dropped here: "-nan" and "nan" give the same quiet NaN.
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Match the grammar here: std::from_chars accepts forms this text does not
  // ("nan(...)") and refuses one it does (a leading "+").
  size_t at = 0;
  auto digits = [&] {
    const size_t from = at;
    while (at < body.size() && is_digit(body[at])) ++at;
    return body.substr(from, at - from);
  };
  const std::string_view int_digits = digits();
  std::string_view frac_digits;
  if (at < body.size() && body[at] == '.') {
    ++at;
    frac_digits = digits();
  }
  // One side of the point may be empty, as in "1." or ".5", but a bare "." or sign has no digits
  // and does not match.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  bool exponent_negative = false;
  std::string_view exponent_digits;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) exponent_negative = body[at++] == '-';
    exponent_digits = digits();
    if (exponent_digits.empty()) return std::nullopt;
  }
  if (at != body.size()) return std::nullopt;

  double value = 0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: which one follows from the
    // decimal exponent of the first significant digit.
    const size_t lead = int_digits.find_first_not_of('0');
    // The value reads as 0.d1d2... times ten to this power: "123" gives 3, "0.001" gives -2. With
    // "1e400" the total is 1 + 400 = 401, hence infinity; "0.001e-400" gives -402, hence zero.
    int64_t magnitude;
    if (lead != std::string_view::npos) {
      magnitude = static_cast<int64_t>(int_digits.size() - lead);
    } else {
      const size_t frac_lead = frac_digits.find_first_not_of('0');
      // With no significant digit the value is zero, however large the exponent.
      if (frac_lead == std::string_view::npos) return sign * 0.0;
      magnitude = -static_cast<int64_t>(frac_lead);
    }
    // Saturation keeps a very long exponent from wrapping to the other sign. The total is never
    // negative, so negating it below cannot overflow.
    int64_t exponent = 0;
    for (char d : exponent_digits)
      exponent =
          core::util::saturating_add(core::util::saturating_mul<int64_t>(exponent, 10), int64_t{d - '0'});
    magnitude = core::util::saturating_add(magnitude, exponent_negative ? -exponent : exponent);
    return sign * (magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return sign * value;
}

}  // namespace cypher
