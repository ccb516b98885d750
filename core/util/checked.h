#pragma once

// Integer arithmetic without undefined behaviour. Every place where the
// database defines a wrapping, checked or saturating result goes through these
// helpers instead of writing the operator: signed overflow, INT64_MIN / -1,
// x % -1, over-wide shifts and out-of-range float-to-integer casts are all
// spelled out here once.
//
// checked_*   -> std::optional: empty when the exact result does not fit.
// wrapping_*  -> the result modulo 2^bits (two's complement).
// saturating_*-> the result clamped to the type's range.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace core::util {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Truncating division; empty for a zero divisor and for MIN / -1.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_div(T a, T b) {
  if (b == 0) return std::nullopt;
  if constexpr (std::is_signed_v<T>)
    if (a == std::numeric_limits<T>::min() && b == -1) return std::nullopt;
  return a / b;
}

// Remainder with the sign of the dividend; empty for a zero divisor. MIN % -1
// is 0 (the mathematical result), not a trap.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_rem(T a, T b) {
  if (b == 0) return std::nullopt;
  if constexpr (std::is_signed_v<T>)
    if (b == -1) return T{0};
  return a % b;
}

template <std::signed_integral T>
[[nodiscard]] constexpr std::optional<T> checked_neg(T a) {
  if (a == std::numeric_limits<T>::min()) return std::nullopt;
  return -a;
}

template <std::signed_integral T>
[[nodiscard]] constexpr std::optional<T> checked_abs(T a) {
  if (a == std::numeric_limits<T>::min()) return std::nullopt;
  return a < 0 ? -a : a;
}

template <std::integral T>
[[nodiscard]] constexpr T wrapping_add(T a, T b) {
  T r;
  __builtin_add_overflow(a, b, &r);
  return r;
}

template <std::integral T>
[[nodiscard]] constexpr T wrapping_sub(T a, T b) {
  T r;
  __builtin_sub_overflow(a, b, &r);
  return r;
}

template <std::integral T>
[[nodiscard]] constexpr T wrapping_mul(T a, T b) {
  T r;
  __builtin_mul_overflow(a, b, &r);
  return r;
}

template <std::signed_integral T>
[[nodiscard]] constexpr T wrapping_neg(T a) {
  return wrapping_sub(T{0}, a);
}

// Shifts by the amount modulo the bit width, as the hardware does.
template <std::integral T>
[[nodiscard]] constexpr T wrapping_shl(T a, unsigned n) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) << (n % std::numeric_limits<U>::digits));
}

template <std::integral T>
[[nodiscard]] constexpr T rotate_left(T a, unsigned n) {
  using U = std::make_unsigned_t<T>;
  constexpr unsigned w = std::numeric_limits<U>::digits;
  n %= w;
  U u = static_cast<U>(a);
  return static_cast<T>(n == 0 ? u : static_cast<U>((u << n) | (u >> (w - n))));
}

template <std::integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  else
    return std::numeric_limits<T>::max();
}

template <std::integral T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  else
    return T{0};
}

template <std::integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

// Division rounding towards negative infinity, and its matching modulus
// (result has the sign of the divisor). Empty for a zero divisor and MIN / -1.
template <std::signed_integral T>
[[nodiscard]] constexpr std::optional<T> floor_div(T a, T b) {
  auto q = checked_div(a, b);
  if (!q) return std::nullopt;
  if ((a % b != 0) && ((a < 0) != (b < 0))) return *q - 1;
  return q;
}

template <std::signed_integral T>
[[nodiscard]] constexpr std::optional<T> floor_mod(T a, T b) {
  auto r = checked_rem(a, b);
  if (!r) return std::nullopt;
  if (*r != 0 && ((*r < 0) != (b < 0))) return *r + b;
  return r;
}

// Narrowing between integer types; empty when the value does not fit.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_cast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Float to integer: empty for NaN and for values outside the integer type's
// range; the fractional part is truncated.
template <std::integral To>
[[nodiscard]] inline std::optional<To> checked_float_to_int(double v) {
  if (std::isnan(v)) return std::nullopt;
  // 2^(digits) is exactly representable; the valid range is [min, 2^digits).
  constexpr double upper = 2.0 * static_cast<double>(To{1} << (std::numeric_limits<To>::digits - 1));
  constexpr double lower = std::is_signed_v<To> ? -upper : 0.0;
  double t = std::trunc(v);
  if (!(t >= lower && t < upper)) return std::nullopt;
  return static_cast<To>(t);
}

// Float to integer clamped to the type's range; NaN gives 0.
template <std::integral To>
[[nodiscard]] inline To saturating_float_to_int(double v) {
  if (std::isnan(v)) return To{0};
  if (auto r = checked_float_to_int<To>(v)) return *r;
  return v < 0 ? std::numeric_limits<To>::min() : std::numeric_limits<To>::max();
}

// Double to float narrowing: empty when a finite value lies outside float's
// finite range (NaN and infinities pass through unchanged).
[[nodiscard]] inline std::optional<float> checked_double_to_float(double v) {
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::nullopt;
  return static_cast<float>(v);
}

}  // namespace core::util
