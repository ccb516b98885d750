/*
 * Converts doubles and floats to decimal text and reads decimal text back. On output, debug_float
 * settles NaN, infinities and zeros itself, gets sign, digits and exponent from decompose, then
 * picks a layout by magnitude. On input, parse_decimal checks the whole form by hand before
 * std::from_chars sees the text, because from_chars alone would also take a minus sign, inf and
 * nan. No state is kept between calls.
 */
#include "core/format/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/util/assert.h"
#include "core/util/checked.h"

namespace core::format {

namespace {

template <typename F>
ShortestDecimal decompose(F v) {
  VERIFY(std::isfinite(v) && v != 0);
  // Scientific form of the shortest round-trip digits, e.g. "-1.5e-05".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  VERIFY(ec == std::errc{});
  ShortestDecimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // Only the point is dropped, so -1.5e-05 leaves digits 15 and the exponent still refers to the
  // first of them.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits.push_back(*p);
  VERIFY(p < end);
  ++p;  // 'e'
  int exp = 0;
  // from_chars refuses a leading '+', which to_chars writes for exponents that are not negative
  // (1e+16), so it is stepped over.
  auto [q, ec2] = std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  VERIFY(ec2 == std::errc{} && q == end);
  d.exponent = exp;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

template <typename F>
std::string debug_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0, so only signbit tells the two apart. Zero has to return here because
  // decompose refuses it.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  ShortestDecimal d = shortest_decimal(v);
  F mag = std::fabs(v);
  // The bounds are rounded to F first, so the float 0.0001f equals its bound and keeps the plain
  // layout.
  if (mag >= F(1e16) || mag < F(1e-4)) return layout_exponent(d);
  return layout_plain(d);
}

}  // namespace

ShortestDecimal shortest_decimal(double v) { return decompose(v); }
ShortestDecimal shortest_decimal(float v) { return decompose(v); }

std::string layout_plain(const ShortestDecimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    // Digits 15 with exponent -5 get four zeros after the point: 0.000015.
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    // The point falls at or behind the last digit: 15 with exponent 3 needs four places, so two
    // zeros are added, giving 1500.0.
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.exponent + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.exponent + 1));
  }
  return out;
}

std::string layout_exponent(const ShortestDecimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.exponent);
  return out;
}

std::string debug_float(double v) { return debug_impl(v); }
std::string debug_float(float v) { return debug_impl(v); }

std::optional<double> parse_decimal(std::string_view text) {
  // Returns the index just past the run of digits at i, or i itself when there is none; callers
  // compare the two to detect missing digits.
  auto digits_at = [&](size_t i) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j;
  };
  const size_t int_end = digits_at(0);
  size_t frac_begin = int_end;
  size_t frac_end = int_end;
  if (int_end < text.size() && text[int_end] == '.') {
    frac_begin = int_end + 1;
    frac_end = digits_at(frac_begin);
  }
  // Refuses "", "." and "e5", while "1." and ".5" each have a digit on one side and pass.
  if (int_end == 0 && frac_end == frac_begin) return std::nullopt;
  size_t end = frac_end;
  std::string_view exp_digits;
  bool exp_negative = false;
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    size_t e = end + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) exp_negative = text[e++] == '-';
    end = digits_at(e);
    if (end == e) return std::nullopt;
    exp_digits = text.substr(e, end - e);
  }
  if (end != text.size()) return std::nullopt;

  // from_chars is locale-independent and correctly rounded, but wants a
  // digit before the point.
  std::string literal = int_end == 0 ? "0" : "";
  literal.append(text);
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: the decimal exponent of the first significant
    // digit tells which.
    const std::string_view int_digits = text.substr(0, int_end);
    const std::string_view frac_digits = text.substr(frac_begin, frac_end - frac_begin);
    int64_t magnitude = 0;
    if (size_t nz = int_digits.find_first_not_of('0'); nz != std::string_view::npos)
      magnitude = static_cast<int64_t>(int_digits.size() - nz) - 1;
    else if (size_t fz = frac_digits.find_first_not_of('0'); fz != std::string_view::npos)
      magnitude = -static_cast<int64_t>(fz) - 1;
    int64_t exponent = 0;
    // Saturating steps keep an exponent of any length from wrapping round, which could flip its
    // sign and turn infinity into zero.
    for (char d : exp_digits)
      exponent = util::saturating_add(util::saturating_mul<int64_t>(exponent, 10), int64_t{d - '0'});
    magnitude = util::saturating_add(magnitude, exp_negative ? -exponent : exponent);
    // The limits of double lie near 1e308 and 1e-324, so the sign is enough: 1e400 has magnitude
    // 400, and 0.001e-400 has -403.
    return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  VERIFY(ec == std::errc{} && ptr == literal.data() + literal.size());
  return value;
}

}  // namespace core::format
