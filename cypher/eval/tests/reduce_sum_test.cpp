/*
 * Pins down which reduce expressions the summing shortcut accepts and what it answers for them.
 * The shortcut returns an optional: a value when it took the expression, and nothing when the
 * caller has to run the general loop. One test covers accepted shapes, one covers refusals, and
 * the last runs whole reduce expressions through the evaluator to compare both routes.
 */
#include "cypher/eval/reduce_sum.h"

#include <limits>

#include <gtest/gtest.h>

#include "cypher/eval/tests/eval_fixture.h"

namespace cypher::eval::tests::reduce_sum_test {
namespace {

using namespace value_builders;
using testing::parse_expr;
using testing::same_value;

// The shortcut's answer for reduce(s = initial, x IN items | update).
std::optional<CypherValue> sum(const CypherValue& initial, const char* update, const CypherValue& items,
                               const char* accumulator = "s") {
  // The item variable is fixed as x, so updates must use that name. The items must be a list
  // value, since as_list is called on them unchecked.
  return reduce_sum_fast(accumulator, initial, "x", parse_expr(update), items.as_list());
}

// A null item makes the sum null unless coalesce replaces it: 0 + 1 + 10 + 3 = 14. Integer
// overflow wraps, so the maximum plus 1 is the minimum. In the last row the null comes before the
// string and settles the answer, whereas [1, "a"] is refused in the next test.
TEST(ReduceSumFast, RecognisedShapes) {
  const struct {
    CypherValue initial;
    const char* update;
    CypherValue items;
    CypherValue want;
  } cases[] = {
      {0, "s + x", L({1, 2, 3}), 6},
      {0, "x + s", L({1, 2, 3}), 6},
      {0, "s + x", L({1, 2.5, 3}), 6.5},
      {0, "s + x", L({1, nullptr, 3}), nullptr},
      {0, "s + coalesce(x, 10)", L({1, nullptr, 3}), 14},
      {0, "coalesce(x, 2) + s", L({0.5, nullptr}), 2.5},
      {0, "s + coalesce(x, 2)", L({nullptr, 1}), 3},
      {0, "s + x", L({}), 0},
      {std::numeric_limits<int64_t>::max(), "s + x", L({1}), std::numeric_limits<int64_t>::min()},
      {0, "s + x", L({nullptr, "a"}), nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<CypherValue> got = sum(c.initial, c.update, c.items);
    // Must be fatal, because the next check dereferences the optional.
    ASSERT_TRUE(got) << c.update << " over " << c.items.fmt_debug();
    EXPECT_TRUE(same_value(*got, c.want))
        << c.update << " over " << c.items.fmt_debug() << " gave " << got->fmt_debug();
  }
}

// Most rows use the list [1], which the shortcut can sum, so the refusal comes from the update's
// shape. A float item is accepted, but a float start or a float default is not.
TEST(ReduceSumFast, LeavesEverythingElseToTheGeneralLoop) {
  EXPECT_FALSE(sum(0.0, "s + x", L({1, 2})));            // a float start
  EXPECT_FALSE(sum(0, "s + x", L({1, "a"})));            // a string item
  EXPECT_FALSE(sum(0, "s + x", L({L({1})})));            // a list item
  EXPECT_FALSE(sum(0, "s - x", L({1})));                 // not an addition
  EXPECT_FALSE(sum(0, "s + x + 1", L({1})));             // another term
  EXPECT_FALSE(sum(0, "s + coalesce(x, 1.5)", L({1})));  // a float default
  EXPECT_FALSE(sum(0, "s + coalesce(x)", L({1})));
  EXPECT_FALSE(sum(0, "s + COALESCE(y, 1)", L({1})));
  EXPECT_FALSE(sum(0, "x + x", L({1})));
  EXPECT_FALSE(sum(0, "x + x", L({1}), "x"));  // one name for both
}

// Whatever shortcut applies, the evaluator answers as its general loop
// would (a list built without the + shape runs the loop).
TEST(ReduceSumFast, EvaluatorAgreesWithTheLoop) {
  testing::EvalGraph g;
  for (const char* items :
       {"[1, 2, 3]", "[1, 2.5, 3]", "[1, null, 3]", "[9223372036854775807, 1]", "[]", "[0.5, 1, null]"}) {
    for (const char* update : {"s + x", "x + s", "s + coalesce(x, 10)"}) {
      const std::string fast = fmt::format("reduce(s = 0, x IN {} | {})", items, update);
      // The extra term adds an integer 0 at each step, which changes neither the value nor its
      // kind but makes the update a longer sum than the shortcut accepts.
      const std::string slow = fmt::format("reduce(s = 0, x IN {} | {} + 0 * size([]))", items, update);
      auto a = g.eval(fast);
      auto b = g.eval(slow);
      ASSERT_TRUE(a && b) << fast;
      EXPECT_TRUE(same_value(*a, *b))
          << fast << " gave " << a->fmt_debug() << ", the loop " << b->fmt_debug();
    }
  }
}

}  // namespace
}  // namespace cypher::eval::tests::reduce_sum_test
