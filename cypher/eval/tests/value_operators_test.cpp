/*
 * Exercises the operators on plain values: arithmetic, comparison and regular expression matching.
 * Arithmetic and matching can fail, so their tests look at the error's message and kind, while
 * comparison returns a bare value and answers null where no order exists. The tables compare
 * results through same, which is stricter than values_equal about kinds and also accepts NaN for
 * NaN. Only the end of the regex test needs a query context, to look at its cache.
 */
#include "cypher/eval/value_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cypher/frame/query_context.h"
#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

namespace cypher::eval::tests::value_operators_test {
namespace {

using namespace value_builders;
using ast::BinaryOperator;
using ast::ComparisonOperator;
using QKind = QueryError::Kind;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// NaN needs its own branch because it is unequal to itself. The kinds are compared first, which
// keeps 8 and 8.0 apart and makes as_float valid on both sides.
bool same(const CypherValue& a, const CypherValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == CypherValue::Kind::Float && std::isnan(a.as_float())) return std::isnan(b.as_float());
  return values_equal(a, b);
}

struct ArithCase {
  CypherValue left;
  BinaryOperator op;
  CypherValue right;
  CypherValue want;
};

// Integer arithmetic wraps (the maximum times 2 is -2), and division cuts toward zero, so a
// remainder takes the sign of the left operand: -7 / 2 is -3, remainder -1. One float operand is
// enough to get infinity or NaN from a zero divisor. For Xor the operands 1 and "x" count as true.
TEST(ArithBinary, Results) {
  using enum BinaryOperator;
  // Half a month is 30.436875 / 2 = 15.2184375 days, and the fraction of a day is 18873 seconds,
  // or 5:14:33. Adding a month to 31 January 2024 stops at 29 February, the last day of the
  // shorter month.
  const CypherDuration month{1, 0, 0};
  // Halving this adds 12 hours for the half day to the 15 days 5:14:33 of the half month, hence
  // 17:14:33.
  const CypherDuration month_and_day{1, 1, 0};
  const ArithCase cases[] = {
      {kMax, Add, 1, kMin},  // wraps
      {kMin, Sub, 1, kMax},
      {kMax, Mul, 2, -2},
      {kMin, Div, -1, kMin},  // the one quotient that does not fit wraps
      {kMin, Mod, -1, 0},
      {7, Div, 2, 3},
      {-7, Div, 2, -3},
      {-7, Mod, 2, -1},
      {7, Mod, -2, 1},
      {1.0, Div, 0, kInf},
      {0, Div, 0.0, kNaN},
      {7.5, Mod, 2, 1.5},
      {-7.5, Mod, 2, -1.5},
      {1, Mod, 0.0, kNaN},
      {1, Add, 2.5, 3.5},
      {3, Sub, 0.5, 2.5},
      {2, Mul, 1.5, 3.0},
      {2, Pow, 3, 8.0},  // always a float
      {2.0, Pow, -1, 0.5},
      {"a", Add, "b", "ab"},
      {L({1}), Add, 2, L({1, 2})},
      {0, Add, L({1}), L({0, 1})},
      {L({1}), Add, L({2}), L({1, 2})},
      {L({1}), Add, L({L({2})}), L({1, L({2})})},
      {"x", Add, L({1}), L({"x", 1})},
      {L({1}), Add, nullptr, nullptr},
      {nullptr, Sub, "a", nullptr},  // null before any type test
      {nullptr, Pow, "a", nullptr},
      {true, Xor, 1, false},
      {false, Xor, "x", true},
      {true, Xor, nullptr, nullptr},
      // 1 month * 1.5 = 1 month, 15 days and 5:14:33 (the half month at
      // 30.436875 days); 1 month 1 day / 2 = 15 days 17:14:33.
      {month, Mul, 1.5, CypherDuration{1, 15, int64_t(hms(5, 14, 33))}},
      {1.5, Mul, month, CypherDuration{1, 15, int64_t(hms(5, 14, 33))}},
      {month_and_day, Div, 2, CypherDuration{0, 15, int64_t(hms(17, 14, 33))}},
      {month, Div, kNaN, CypherDuration{0, 0, 0}},
      {CypherDuration{kMax, 0, 0}, Mul, 4.0, CypherDuration{kMax, kMax, kMax}},  // saturates
      // + and - with a duration move temporal values, in either operand order
      // for +, and add durations component-wise.
      {CypherDate{ymd(2024, 1, 31)}, Add, month, CypherDate{ymd(2024, 2, 29)}},
      {month_and_day, Add, CypherDate{ymd(2024, 1, 31)}, CypherDate{ymd(2024, 3, 1)}},
      {CypherDate{ymd(2024, 3, 31)}, Sub, month, CypherDate{ymd(2024, 2, 29)}},
      {month_and_day, Sub, month, CypherDuration{0, 1, 0}},
      {CypherDuration{0, 0, kMin}, Sub, CypherDuration{0, 0, kMin}, CypherDuration{0, 0, 0}},  // wraps
  };
  for (const ArithCase& c : cases) {
    auto got = arith_binary(c.left, c.op, c.right);
    // Fatal, so that a failed operation is reported with its message and never dereferenced.
    ASSERT_TRUE(got) << c.left.fmt_debug() << " op " << int(c.op) << " " << c.right.fmt_debug() << ": "
                     << got.error().message();
    EXPECT_TRUE(same(*got, c.want)) << c.left.fmt_debug() << " op " << int(c.op) << " " << c.right.fmt_debug()
                                    << " gave " << got->fmt_debug() << ", want " << c.want.fmt_debug();
  }
}

// Every message starts with "type error:", even for arithmetic errors, so the kind has to be
// checked separately.
TEST(ArithBinary, Errors) {
  using enum BinaryOperator;
  // Dividing a duration by zero is an error even for a float zero, unlike 1.0 / 0 above. A
  // duration may be divided by a number, but a number may not be divided by a duration.
  const CypherDuration day{0, 1, 0};
  struct ErrorCase {
    CypherValue left;
    BinaryOperator op;
    CypherValue right;
    const char* message;
    QKind kind;
  };
  const ErrorCase cases[] = {
      {1, Div, 0, "type error: division by zero", QKind::Arithmetic},
      {1, Mod, 0, "type error: modulo by zero", QKind::Arithmetic},
      {day, Div, 0, "type error: division by zero", QKind::Arithmetic},
      {day, Div, -0.0, "type error: division by zero", QKind::Arithmetic},
      {"a", Add, 1, "type error: cannot add STRING and INTEGER", QKind::Type},
      {true, Add, M({}), "type error: cannot add BOOLEAN and MAP", QKind::Type},
      {CypherValue(core::NodeId{1}), Add, 1, "type error: cannot add NODE and INTEGER", QKind::Type},
      {"a", Sub, 1, "type error: numeric operation on STRING and INTEGER", QKind::Type},
      {L({}), Mul, 2, "type error: numeric operation on LIST and INTEGER", QKind::Type},
      {1, Div, day, "type error: numeric operation on INTEGER and DURATION", QKind::Type},
      {1, Add, day, "type error: cannot add duration to INTEGER", QKind::Type},
      {L({}), Sub, day, "type error: cannot add duration to LIST", QKind::Type},
      {1.5, Mod, "x", "type error: numeric operation on FLOAT and STRING", QKind::Type},
      {"a", Pow, 2, "type error: cannot exponentiate STRING", QKind::Type},
      {2, Pow, "a", "type error: cannot exponentiate by STRING", QKind::Type},
  };
  for (const ErrorCase& c : cases) {
    auto got = arith_binary(c.left, c.op, c.right);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), c.kind) << c.message;
  }
  // And is not handled here although Xor is, and it is reported as an internal error rather than a
  // type error.
  EXPECT_EQ(arith_binary(true, And, true).error().kind(), QKind::Internal);
}

struct CompareCase {
  CypherValue left;
  ComparisonOperator op;
  CypherValue right;
  CypherValue want;
};

// Ordering values of different kinds gives null, but equality can still decide: 1 and "1" are
// simply unequal. Lists go pair by pair: the first unequal pair that has an order decides, and a
// pair with a null is passed over but remembered. [[null], 1] < [[2], 0] is false because 1 < 0 is
// false, while with 1 on both sides nothing decides and the answer is null. If all pairs are
// equal, the shorter list is less.
TEST(CompareOp, Results) {
  using enum ComparisonOperator;
  // A node reference orders against another by its id, so 1 <= 2 holds, but it has no order
  // against the integer 1.
  const CypherValue node = CypherValue(core::NodeId{1});
  const CompareCase cases[] = {
      {1, Lt, "a", nullptr},
      {1, Lt, 2.5, true},
      {1, Gte, 1.0, true},
      {kNaN, Lt, 1, false},
      {1, Gte, kNaN, false},
      {kNaN, Eq, kNaN, false},
      {nullptr, Eq, nullptr, nullptr},
      {1, Neq, nullptr, nullptr},
      {1, Neq, "1", true},
      {L({1, nullptr}), Eq, L({1, nullptr}), nullptr},
      {L({1, nullptr}), Neq, L({2, nullptr}), true},
      {"abc", Lt, "abd", true},
      {"b", Gt, "abc", true},
      {false, Lt, true, true},
      {L({1, 2}), Lt, L({1, 3}), true},
      {L({1, nullptr}), Lt, L({1, 2}), nullptr},
      {L({1, 2}), Lt, L({2, nullptr}), true},  // decided before the unknown pair
      {L({1}), Lt, L({1, 2}), true},
      {L({}), Lt, L({}), false},
      {L({}), Lte, L({}), true},
      {L({1}), Lt, 1, nullptr},
      {1, Lt, L({1}), nullptr},
      {L({"a"}), Lt, L({1}), nullptr},     // unequal, and the pair has no order
      {L({"a", 1}), Lt, L({1, 2}), true},  // a later unequal pair still decides
      {L({nullptr, 1}), Lt, L({nullptr, 2}), true},
      {L({1, "a"}), Lt, L({2, 3}), true},
      {L({L({1, 2}), 9}), Lt, L({L({1, 3}), 0}), true},
      {L({L({1, 2}), 0}), Gt, L({L({1, 2}), 9}), false},
      {L({L({1}), 0}), Lt, L({L({1, 2}), 9}), true},  // the nested pair differs by length
      {L({L({1, nullptr}), 0}), Lt, L({L({1, 2}), 9}), true},
      {L({L({nullptr}), 1}), Lt, L({L({2}), 0}), false},
      {L({L({nullptr}), 1}), Lt, L({L({2}), 1}), nullptr},
      {M({{"a", 1}}), Lt, M({{"a", 2}}), false},  // maps compare as equal in the order
      {M({{"a", 1}}), Lte, M({{"a", 2}}), true},
      {node, Lte, CypherValue(core::NodeId{2}), true},
      {node, Lt, 1, nullptr},
      {CypherDuration{1, 0, 0}, Lt, CypherDuration{2, 0, 0}, false},
      {CypherDate{ymd(2024, 1, 1)}, Lt, CypherDate{ymd(2024, 1, 2)}, true},
      {CypherDate{ymd(2024, 1, 1)}, Lt, CypherLocalDateTime{ymd(2024, 1, 2), 0}, nullptr},
      {CypherTime{hms(12, 0, 0), 3600}, Eq, CypherTime{hms(11, 0, 0), 0}, true},
  };
  for (const CompareCase& c : cases) {
    const CypherValue got = compare_op(c.left, c.op, c.right);
    EXPECT_TRUE(same(got, c.want)) << c.left.fmt_debug() << " op " << int(c.op) << " " << c.right.fmt_debug()
                                   << " gave " << got.fmt_debug() << ", want " << c.want.fmt_debug();
  }
}

// Deeply nested lists are compared without recursion and in linear time.
TEST(CompareOp, DeepNesting) {
  // Deep enough that one call per level could exhaust the stack. Destroying the lists at the end
  // of the test has to cope with the same depth.
  constexpr size_t kDepth = 200'000;
  const CypherValue a = nested_lists(kDepth);
  CypherValue b = nested_lists(kDepth);
  EXPECT_TRUE(compare_op(a, ComparisonOperator::Lte, b).as_bool());
  EXPECT_FALSE(compare_op(a, ComparisonOperator::Lt, b).as_bool());
  // Wrapping b makes it one level deeper than a, so every level above the innermost list looks
  // alike and the comparison must go all the way down to find the difference.
  EXPECT_TRUE(compare_op(a, ComparisonOperator::Lt, L({b})).as_bool());  // shorter at the bottom
  EXPECT_TRUE(compare_op(a, ComparisonOperator::Eq, b).as_bool());
}

// The pattern must match the whole text; an alternation is tried whole too.
TEST(RegexMatch, WholeTextMatchAndErrors) {
  EXPECT_FALSE(regex_match("b", "abc")->as_bool());
  EXPECT_TRUE(regex_match(".*b.*", "abc")->as_bool());
  // Anchors do not turn the match into a search: the b they enclose would still have to be the
  // whole text.
  EXPECT_FALSE(regex_match("^b$", "abc")->as_bool());
  EXPECT_TRUE(regex_match("(a|b)+c", "abbac")->as_bool());
  // Neither alternative covers all four characters, so a match of a mere prefix must not count.
  EXPECT_FALSE(regex_match("ab|abc", "abcd")->as_bool());
  // The first alternative matches only "ab", so the matcher has to go on to the second one to
  // cover the text.
  EXPECT_TRUE(regex_match("ab|abc", "abc")->as_bool());
  auto bad = regex_match("(", "a");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest describes the particular syntax error. The kind
  // is Argument despite the wording.
  EXPECT_TRUE(bad.error().message().starts_with("type error: invalid regex: ")) << bad.error().message();
  EXPECT_EQ(bad.error().kind(), QKind::Argument);

  // Inside a query the compiled pattern is kept in the query's cache.
  auto context = std::make_shared<const frame::QueryContext>();
  // The calls above ran without any scope, so regex_match must also work when there is no query
  // cache to use.
  frame::QueryContextScope scope(context);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(regex_match("ca+b", "caab")->as_bool());
  EXPECT_FALSE(regex_match("(", "a"));
  // The three matches share one entry, and the pattern that failed to compile leaves none. The
  // test keeps its own pointer to the context, so the cache can be read here.
  EXPECT_EQ(context->regex_cache().size(), 1u);
}

}  // namespace
}  // namespace cypher::eval::tests::value_operators_test
