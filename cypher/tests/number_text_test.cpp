/*
 * Checks the conversions between numbers and text: integers and floats to decimal digits, and text
 * in a given radix to a 64-bit integer or a specific error.
 */
#include "cypher/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cypher::tests::number_text_test {
namespace {

TEST(NumberText, FormatInteger) {
  EXPECT_EQ(format_integer(0), "0");
  EXPECT_EQ(format_integer(-42), "-42");
  EXPECT_EQ(format_integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(format_integer(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

TEST(NumberText, FormatFloat) {
  // Floats are written without an exponent and whole ones without a fraction: 1e21 becomes a 1 and
  // 21 zeros, and 5e-324, the smallest positive double, has 323 zeros before its 5. The sum 0.1 +
  // 0.2 needs all 17 digits to read back as the same double.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},
      {100.0, "100"},
      {0.5, "0.5"},
      {1.0e-7, "0.0000001"},
      {1.0e21, "1" + std::string(21, '0')},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << text;
}

TEST(NumberText, ParseIntRadix) {
  using E = IntegerTextError;
  struct Case {
    std::string text;
    unsigned radix;
    std::expected<int64_t, E> want;
  };
  // The negative range reaches one further than the positive, so 9223372036854775808 overflows
  // without a minus but is the minimum with one. A digit must be below the radix: z is 35 in radix
  // 36, while 8 is refused in radix 8. A lone sign is an invalid digit, not empty text.
  const std::vector<Case> cases = {
      {"42", 10, 42},
      {"+42", 10, 42},
      {"-42", 10, -42},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"777", 8, 511},
      {"z", 36, 35},
      {"9223372036854775807", 10, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 10, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 10, std::unexpected(E::PositiveOverflow)},
      {"-9223372036854775809", 10, std::unexpected(E::NegativeOverflow)},
      {"", 10, std::unexpected(E::Empty)},
      {"+", 10, std::unexpected(E::InvalidDigit)},
      {"-", 10, std::unexpected(E::InvalidDigit)},
      {"1_000", 10, std::unexpected(E::InvalidDigit)},
      {" 1", 10, std::unexpected(E::InvalidDigit)},
      {"--1", 10, std::unexpected(E::InvalidDigit)},
      {"1.0", 10, std::unexpected(E::InvalidDigit)},
      {"8", 8, std::unexpected(E::InvalidDigit)},
      {"g", 16, std::unexpected(E::InvalidDigit)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int_radix(c.text, c.radix), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace cypher::tests::number_text_test
