#pragma once

// The one syntax of unsigned numbers in settings, command-line values and
// allowlist prefixes: one optional leading "+", then decimal digits only. No
// blanks, no "-", no fraction, no unit. Read left to right, the first problem
// decides the error: "12x" is an invalid digit, "300x" as a byte is too
// large.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace server::config {

enum class NumberError : uint8_t {
  Empty,         // nothing at all (a lone "+" is an invalid digit)
  InvalidDigit,  // any character but a decimal digit after the optional "+"
  TooLarge,      // does not fit the target type
};

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
[[nodiscard]] std::string_view number_error_text(NumberError error);

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::expected<T, NumberError> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(NumberError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(NumberError::InvalidDigit);
  }
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NumberError::InvalidDigit);
    const auto digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::unexpected(NumberError::TooLarge);
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace server::config
