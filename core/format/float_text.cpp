#include "core/format/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/util/assert.h"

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
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits.push_back(*p);
  VERIFY(p < end);
  ++p;  // 'e'
  int exp = 0;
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
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  ShortestDecimal d = shortest_decimal(v);
  F mag = std::fabs(v);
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
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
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

}  // namespace core::format
