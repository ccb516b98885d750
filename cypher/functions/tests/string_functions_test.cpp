/*
 * Checks the string built-ins through tables of calls, where a row holds a function name, its
 * arguments and the value or type error expected. The rows fix the shared rules: positions and
 * lengths count characters rather than bytes, a Null text gives Null, and bytes that are not UTF-8
 * survive unchanged. Two tests go beyond the tables: one lowers the process-wide memory limit to
 * see oversized results refused, and one calls string_transform without going through a function
 * name.
 */
#include "cypher/functions/string_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory_accounting.h"
#include "cypher/functions/tests/call_cases.h"

namespace cypher::functions::tests::string_functions_test {
namespace {

using namespace testing;
using value_builders::L;

CypherValue S(std::string_view s) { return CypherValue(s); }
CypherValue I(int64_t i) { return CypherValue(i); }
// A default-constructed value is the Cypher Null.
const CypherValue kNull;

// Mapping cannot go byte by byte: ß becomes two letters, so the six characters of straße give the
// seven of STRASSE, and a capital sigma becomes ς at the end of a word but σ elsewhere.
TEST(StringFunctions, CaseMapping) {
  expect_calls({
      {"toupper", {S("straße")}, V(S("STRASSE"))},
      {"toupper", {S("abc déf")}, V(S("ABC DÉF"))},
      {"tolower", {S("ΟΔΟΣ")}, V(S("οδος"))},
      // Sigma inside a word stays medial.
      {"tolower", {S("ΣΑΣ ΟΣΟΣ")}, V(S("σας οσος"))},
      {"tolower", {S("ABC")}, V(S("abc"))},
      {"toupper", {S("")}, V(S(""))},
      {"toupper", {kNull}, V(kNull)},
      {"tolower", {kNull}, V(kNull)},
      {"toupper", {I(1)}, TypeErr("expected string, got INTEGER")},
      {"tolower", {L({})}, TypeErr("expected string, got LIST")},
      {"trim", {CypherValue(true)}, TypeErr("expected string, got BOOLEAN")},
  });
}

TEST(StringFunctions, TrimmingUsesWhiteSpace) {
  // The trailing U+00A0 takes two bytes in UTF-8, so a trim that knew only ASCII blanks would stop
  // in front of it.
  const std::string padded = " \tx \u00A0";
  const std::string all_spaces = "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000\v\f\r\n";
  // In the malformed row, \xC3 announces a two-byte character but a space follows, which is no
  // continuation byte; that space must still be recognised and trimmed.
  expect_calls({
      {"trim", {S(padded)}, V(S("x"))},
      {"ltrim", {S(padded)}, V(S("x \u00A0"))},
      {"rtrim", {S(padded)}, V(S(" \tx"))},
      {"trim", {S(all_spaces + "a b" + all_spaces)}, V(S("a b"))},
      {"trim", {S(all_spaces)}, V(S(""))},
      // Zero-width space and BOM are not White_Space.
      {"trim", {S("\u200Bx\uFEFF")}, V(S("\u200Bx\uFEFF"))},
      // A malformed byte is kept, never cut.
      {"trim", {S(" \xC3 ")}, V(S("\xC3"))},
      {"btrim", {kNull}, V(kNull)},
  });
}

TEST(StringFunctions, Replace) {
  // Matches are taken from the left without overlap, so in "aaa" the first "aa" becomes "b" and
  // one "a" remains. An empty search text matches at each character boundary, both ends included:
  // three characters take four insertions, an empty text takes one. A Null text or search text
  // gives Null even when a later argument has the wrong type.
  expect_calls({
      {"replace", {S("aaa"), S("aa"), S("b")}, V(S("ba"))},
      {"replace", {S("abc"), S(""), S("-")}, V(S("-a-b-c-"))},
      {"replace", {S("héllo"), S(""), S(".")}, V(S(".h.é.l.l.o."))},
      {"replace", {S(""), S(""), S("x")}, V(S("x"))},
      {"replace", {S("Hello"), S("l"), S("")}, V(S("Heo"))},
      {"replace", {S("abc"), S("B"), S("x")}, V(S("abc"))},
      {"replace", {kNull, S("a"), I(1)}, V(kNull)},
      {"replace", {S("a"), kNull, S("b")}, V(kNull)},
      {"replace", {S("a"), S("a"), I(1)}, TypeErr("replace() requires string arguments")},
  });
}

TEST(StringFunctions, Substring) {
  // The extremes catch overflow: start 2 plus length max does not fit in int64_t, yet the call
  // must simply return the rest of the text.
  const int64_t min = std::numeric_limits<int64_t>::min();
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The start counts from zero. A negative start gives an empty result and is not moved to 0, so
  // start -1 with length 2 does not give "h". Null gives Null only as the first argument, where
  // the others are not even checked; as start or length it is a type error.
  expect_calls({
      {"substring", {S("hello"), I(1)}, V(S("ello"))},
      {"substring", {S("hello"), I(1), I(3)}, V(S("ell"))},
      {"substring", {S("hello"), I(10)}, V(S(""))},
      {"substring", {S("hello"), I(-1), I(2)}, V(S(""))},
      {"substring", {S("héllo"), I(1), I(1)}, V(S("é"))},
      {"substring", {S("hello"), I(0), I(0)}, V(S(""))},
      {"substring", {S("hello"), I(2), I(max)}, V(S("llo"))},
      {"substring", {S("hello"), I(min)}, V(S(""))},
      // A negative length reads as more characters than there are.
      {"substring", {S("hello"), I(1), I(-1)}, V(S("ello"))},
      {"substring", {S("hello"), I(4), I(min)}, V(S("o"))},
      {"substring", {S("abc"), kNull}, TypeErr("substring() requires integer start")},
      {"substring", {S("abc"), I(0), kNull}, TypeErr("substring() requires integer length")},
      {"substring", {S("abc"), CypherValue(1.0)}, TypeErr("substring() requires integer start")},
      {"substring", {kNull, S("x")}, V(kNull)},
      {"substring", {I(1), I(0)}, TypeErr("substring() requires a string")},
      {"substring", {S("a"), I(0), I(1), I(2)}, TypeErr("substring() requires 2 or 3 arguments")},
  });
}

TEST(StringFunctions, LeftAndRight) {
  // A negative count returns the whole text, while 0 returns none of it. Null in either position
  // wins over a wrong type in the other, as right(1, Null) shows; substring, by contrast, refuses
  // a Null number.
  expect_calls({
      {"left", {S("hello"), I(0)}, V(S(""))},
      {"left", {S("hello"), I(2)}, V(S("he"))},
      {"left", {S("hello"), I(99)}, V(S("hello"))},
      {"left", {S("hello"), I(-1)}, V(S("hello"))},
      {"left", {S("héllo"), I(2)}, V(S("hé"))},
      {"right", {S("hello"), I(2)}, V(S("lo"))},
      {"right", {S("hello"), I(-1)}, V(S("hello"))},
      {"right", {S("hello"), I(0)}, V(S(""))},
      {"right", {S("hello"), I(5)}, V(S("hello"))},
      {"right", {S("hellé"), I(1)}, V(S("é"))},
      {"left", {kNull, S("x")}, V(kNull)},
      {"left", {S("abc"), kNull}, V(kNull)},
      {"right", {I(1), kNull}, V(kNull)},
      {"left", {S("abc"), S("x")}, TypeErr("left() requires string and integer")},
      {"right", {I(3), S("abc")}, TypeErr("right() requires string and integer")},
  });
}

TEST(StringFunctions, Split) {
  // A text with n matches gives n + 1 pieces, so the four commas of "a,b,,c," give five, empty
  // ones included. An empty delimiter matches at both ends too: "abc" has four boundaries and five
  // pieces, and an empty text has one boundary and two empty pieces.
  expect_calls({
      {"split", {S("a,b,,c,"), S(",")}, V(L({S("a"), S("b"), S(""), S("c"), S("")}))},
      {"split", {S(""), S(",")}, V(L({S("")}))},
      {"split", {S("abc"), S("x")}, V(L({S("abc")}))},
      {"split", {S("abc"), S("")}, V(L({S(""), S("a"), S("b"), S("c"), S("")}))},
      {"split", {S("é"), S("")}, V(L({S(""), S("é"), S("")}))},
      {"split", {S(""), S("")}, V(L({S(""), S("")}))},
      {"split", {S("a::b"), S("::")}, V(L({S("a"), S("b")}))},
      {"split", {S(":::"), S("::")}, V(L({S(""), S(":")}))},
      {"split", {kNull, I(1)}, V(kNull)},
      {"split", {S("a"), I(1)}, TypeErr("split() requires string arguments")},
  });
}

// A result past the budget of one call is refused before it is built,
// whether it grows from an empty search text, an empty delimiter or many
// short pieces. The process limit (1 MiB here) lowers the budget.
TEST(StringFunctions, ResultsBeyondTheMemoryBudgetAreRefused) {
  // A failing ASSERT returns from the test at once, so the limit is reset in a destructor;
  // otherwise later tests in this process would run under 1 MiB.
  struct LimitGuard {
    LimitGuard() { core::set_memory_limit(uint64_t{1} << 20); }
    ~LimitGuard() { core::set_memory_limit(0); }
  } limit;
  const std::string commas(size_t{1} << 15, ',');
  const std::string letters(size_t{1} << 10, 'a');
  // The text is only 32 KiB; the cost lies in the list elements. Splitting at commas gives 32,769
  // pieces, and the empty delimiter gives 32,770.
  for (const std::vector<CypherValue>& args :
       {std::vector<CypherValue>{S(commas), S(",")}, std::vector<CypherValue>{S(commas), S("")}}) {
    auto got = call_builtin("split", args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), QueryError::Kind::Memory);
  }
  // 1024 letters have 1025 boundaries, so the result would take 1025 * 1024 + 1024 = 1,050,624
  // bytes, just over the 1,048,576 of the limit.
  auto got = call_builtin("replace", std::vector<CypherValue>{S(letters), S(""), S(std::string(1024, '-'))});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), QueryError::Kind::Memory);
  // Half as many pieces fit.
  auto fits = call_builtin("split", std::vector<CypherValue>{S(commas.substr(commas.size() / 2)), S(",")});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->as_list().size(), commas.size() / 2 + 1);
}

TEST(StringFunctions, Reverse) {
  // Only the outer list is turned round; the inner [2, 3] keeps its order.
  expect_calls({
      {"reverse", {S("abc")}, V(S("cba"))},
      {"reverse", {S("héllo")}, V(S("olléh"))},
      {"reverse", {S("")}, V(S(""))},
      {"reverse", {L({I(1), L({I(2), I(3)})})}, V(L({L({I(2), I(3)}), I(1)}))},
      {"reverse", {L({})}, V(L({}))},
      {"reverse", {kNull}, V(kNull)},
      {"reverse", {I(12)}, TypeErr("reverse() requires string or list")},
  });
}

TEST(StringFunctions, ResultsNeverCutACharacter) {
  // Bytes that are not UTF-8 count as characters of their own.
  const std::string bad = "a\xE2\x82z\xF0";
  // The bytes \xE2\x82 begin a three-byte character that is never completed, so they count as two
  // characters and change places in reverse. The expected literal is split because "\xE2a" would
  // be read as a single escape, a being a hex digit.
  expect_calls({
      {"reverse",
       {S(bad)},
       V(S("\xF0z\x82\xE2"
           "a"))},
      {"substring", {S(bad), I(1), I(2)}, V(S("\xE2\x82"))},
      {"right", {S(bad), I(2)}, V(S("z\xF0"))},
  });
}

TEST(StringFunctions, StringTransformDirectly) {
  auto up = string_transform(StringTransform::Upper, S("ß"));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->as_string(), "SS");
  EXPECT_TRUE(string_transform(StringTransform::LTrim, kNull)->is_null());
  // The direct call shows the complete message, with its "type error: " prefix.
  EXPECT_EQ(string_transform(StringTransform::RTrim, I(3)).error().message(),
            "type error: expected string, got INTEGER");
}

}  // namespace
}  // namespace cypher::functions::tests::string_functions_test
