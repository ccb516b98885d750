/*
 * Pins down the helpers of checked.h at the edges where plain C++ arithmetic would overflow,
 * divide by zero or convert out of range. In such cases the checked forms answer nullopt, the
 * wrapping forms keep the low 64 bits, and the saturating forms stop at the nearest limit. The
 * tests share only the two limit constants, so they may run in any order.
 */
#include "core/util/checked.h"

#include <gtest/gtest.h>

#include <limits>

namespace core::util::tests::checked_test {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Checked, OverflowIsReportedNotUndefined) {
  EXPECT_EQ(checked_add(kMax, int64_t{1}), std::nullopt);
  EXPECT_EQ(checked_sub(kMin, int64_t{1}), std::nullopt);
  EXPECT_EQ(checked_mul(kMax, int64_t{2}), std::nullopt);
  EXPECT_EQ(checked_div(kMin, int64_t{-1}), std::nullopt);
  EXPECT_EQ(checked_div(int64_t{1}, int64_t{0}), std::nullopt);
  // The remainder of kMin by -1 is 0 and therefore has an answer, although the matching quotient,
  // 2^63, does not fit and is nullopt.
  EXPECT_EQ(checked_rem(kMin, int64_t{-1}), int64_t{0});
  EXPECT_EQ(checked_rem(int64_t{-7}, int64_t{2}), int64_t{-1});
  EXPECT_EQ(checked_neg(kMin), std::nullopt);
  EXPECT_EQ(checked_abs(kMin), std::nullopt);
  EXPECT_EQ(checked_add(int64_t{2}, int64_t{3}), int64_t{5});
}

TEST(Checked, WrappingAndSaturating) {
  EXPECT_EQ(wrapping_add(kMax, int64_t{1}), kMin);
  EXPECT_EQ(wrapping_mul(kMin, int64_t{-1}), kMin);
  EXPECT_EQ(wrapping_neg(kMin), kMin);
  // The shift count wraps at the width: 64 acts as 0 and leaves 1 unchanged, while 63 moves the
  // bit into the sign and gives kMin.
  EXPECT_EQ(wrapping_shl(int64_t{1}, 64), int64_t{1});
  EXPECT_EQ(wrapping_shl(int64_t{1}, 63), kMin);
  EXPECT_EQ(saturating_add(kMax, int64_t{5}), kMax);
  EXPECT_EQ(saturating_add(kMin, int64_t{-5}), kMin);
  EXPECT_EQ(saturating_sub(kMin, int64_t{1}), kMin);
  EXPECT_EQ(saturating_sub(kMax, int64_t{-1}), kMax);
  EXPECT_EQ(saturating_mul(kMin, int64_t{-1}), kMax);
  EXPECT_EQ(saturating_mul(kMin, int64_t{2}), kMin);
  EXPECT_EQ(saturating_add(uint64_t{UINT64_MAX}, uint64_t{1}), UINT64_MAX);
  EXPECT_EQ(saturating_sub(uint64_t{1}, uint64_t{2}), 0u);
  EXPECT_EQ(saturating_mul(uint64_t{1} << 40, uint64_t{1} << 40), UINT64_MAX);
}

TEST(Checked, FloorDivisionAndModulus) {
  struct Case {
    int64_t a, b, q, r;
  };
  // The quotient is rounded toward minus infinity, so a nonzero remainder takes the divisor's
  // sign: -7 by 2 gives -4 and -7 - (-4 * 2) = 1, where the C++ operators give -3 and -1.
  for (const Case c : {Case{7, 2, 3, 1}, Case{-7, 2, -4, 1}, Case{7, -2, -4, -1}, Case{-7, -2, 3, -1},
                       Case{-8, 2, -4, 0}, Case{kMin, 1, kMin, 0}}) {
    EXPECT_EQ(floor_div(c.a, c.b), c.q) << c.a << " / " << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.r) << c.a << " % " << c.b;
  }
  EXPECT_EQ(floor_div(kMin, int64_t{-1}), std::nullopt);
  EXPECT_EQ(floor_mod(int64_t{1}, int64_t{0}), std::nullopt);
}

TEST(Checked, Conversions) {
  EXPECT_EQ(checked_cast<uint32_t>(int64_t{1} << 32), std::nullopt);
  EXPECT_EQ(checked_cast<uint32_t>(int64_t{-1}), std::nullopt);
  EXPECT_EQ(checked_cast<uint16_t>(65535u), uint16_t{65535});
  // This double is exactly 2^63, one more than kMax; its negative is exactly kMin and converts.
  EXPECT_EQ(checked_float_to_int<int64_t>(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(checked_float_to_int<int64_t>(-9223372036854775808.0), kMin);
  EXPECT_EQ(checked_float_to_int<int64_t>(std::nan("")), std::nullopt);
  EXPECT_EQ(checked_float_to_int<int64_t>(-2.9), int64_t{-2});
  // The fraction is dropped before the range counts: -0.5 becomes 0 and fits an unsigned type,
  // -1.0 does not.
  EXPECT_EQ(checked_float_to_int<uint32_t>(-0.5), uint32_t{0});
  EXPECT_EQ(checked_float_to_int<uint32_t>(-1.0), std::nullopt);
  EXPECT_EQ(saturating_float_to_int<int64_t>(1e300), kMax);
  EXPECT_EQ(saturating_float_to_int<int64_t>(-1e300), kMin);
  EXPECT_EQ(saturating_float_to_int<int64_t>(std::nan("")), 0);
  EXPECT_EQ(checked_double_to_float(1e300), std::nullopt);
  EXPECT_EQ(checked_double_to_float(1.5), 1.5f);
  // Float has an infinity of its own, so this one is kept, unlike the finite 1e300, which is too
  // large for float.
  EXPECT_TRUE(std::isinf(*checked_double_to_float(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace core::util::tests::checked_test
