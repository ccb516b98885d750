/*
 * Checks which texts parse_decimal accepts and the exact value of each, including results outside
 * the range of double.
 */
#include "core/format/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core::format::tests::float_text_test {
namespace {

TEST(ParseDecimal, ReadsTheDecimalFormsOnly) {
  struct Case {
    const char* text;
    double value;
  };
  // The last cases reach the out-of-range branch in different ways. The long fraction has no
  // exponent, so its smallness shows only in the zeros after the point, and the exponents of more
  // than twenty digits exceed int64_t and rely on saturation.
  const Case good[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"2.25", 2.25},
      {"1e1", 10.0},
      {"1E+2", 100.0},
      {"15e-1", 1.5},
      {"0.1", 0.1},
      {"007", 7.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0."
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
      {"1e99999999999999999999999", std::numeric_limits<double>::infinity()},
      {"1e-99999999999999999999999", 0.0},
  };
  for (const Case& c : good) {
    auto v = parse_decimal(c.text);
    // Fatal on purpose: the next line dereferences the result.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // Each of these breaks the form at one place; "inf", "nan" and "-1" are texts from_chars by
  // itself would read.
  for (const char* bad :
       {"", ".", "e5", "1e", "1e+", "+1", "-1", " 1", "1 ", "inf", "nan", "1.2.3", "0x10", "1,5", "1e5.0"})
    EXPECT_FALSE(parse_decimal(bad)) << bad;
}

}  // namespace
}  // namespace core::format::tests::float_text_test
