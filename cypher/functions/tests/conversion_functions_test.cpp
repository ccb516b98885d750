/*
 * Tests the conversions between strings, numbers and booleans, along with the functions that
 * inspect a value's kind or nullness. Each table lists calls by name with the exact value or error
 * wanted, and expect_calls runs them through the lookup of built-ins. The conversion tables share
 * a pattern: Null stays Null, text that does not parse gives Null, and a kind that cannot be
 * converted is a type error. The last test calls temporal_to_string directly.
 */
#include "cypher/functions/conversion_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cypher/functions/tests/call_cases.h"

namespace cypher::functions::tests::conversion_functions_test {
namespace {

using namespace testing;
using value_builders::L;
using value_builders::M;
using value_builders::ymd;

// These helpers fix the kind through their parameter type: I(1) is an INTEGER and F(1.0) a FLOAT.
// The tables depend on that, since the comparison keeps the two apart.
CypherValue F(double f) { return CypherValue(f); }
CypherValue I(int64_t i) { return CypherValue(i); }
CypherValue S(std::string_view s) { return CypherValue(s); }
CypherValue B(bool b) { return CypherValue(b); }
const CypherValue kNull;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Relationship 3 of type KNOWS from node 1 to node 2, without properties; the tables use it just
// for its kind.
CypherValue edge() {
  return CypherValue(CypherEdge{core::EdgeId{3}, "KNOWS", core::NodeId{1}, core::NodeId{2}, {}});
}

// A whole FLOAT loses its fraction, so 1.0 reads "1", yet negative zero keeps its sign. Large
// values are written out in digits: 1e21 gives a 1 with 21 zeros and no exponent. Lists, maps and
// graph entities are errors, not debug text, and a bare node id is reported as NODE.
TEST(ConversionFunctions, ToString) {
  expect_calls({
      {"tostring", {F(1.0)}, V(S("1"))},
      {"tostring", {F(-0.0)}, V(S("-0"))},
      {"tostring", {F(1.5)}, V(S("1.5"))},
      {"tostring", {F(std::nan(""))}, V(S("NaN"))},
      {"tostring", {F(-kInf)}, V(S("-inf"))},
      {"tostring", {F(1e21)}, V(S("1000000000000000000000"))},
      {"tostring", {I(12)}, V(S("12"))},
      {"tostring", {I(kMin)}, V(S("-9223372036854775808"))},
      {"tostring", {B(true)}, V(S("true"))},
      {"tostring", {B(false)}, V(S("false"))},
      {"tostring", {S("x")}, V(S("x"))},
      {"tostring", {CypherValue(CypherDate{ymd(2024, 1, 31)})}, V(S("2024-01-31"))},
      {"tostring", {kNull}, V(kNull)},
      {"tostring", {L({I(1)})}, TypeErr("cannot convert LIST to STRING")},
      {"tostring", {M({})}, TypeErr("cannot convert MAP to STRING")},
      {"tostring", {edge()}, TypeErr("cannot convert RELATIONSHIP to STRING")},
      {"tostring", {CypherValue(core::NodeId{1})}, TypeErr("cannot convert NODE to STRING")},
  });
}

// Fractions are cut toward zero, so "-4.9" gives -4 and not -5. Values outside the 64-bit range
// stop at its ends: "9223372036854775808" is one more than kMax and gives kMax, and the infinities
// do the same. NaN gives 0, as text and as FLOAT.
TEST(ConversionFunctions, ToInteger) {
  // Text is taken strictly: a leading space, a hexadecimal prefix or a digit separator gives Null,
  // while a plus sign or an exponent is accepted. A list or a date is an error, since only text
  // can fail to parse.
  expect_calls({
      {"tointeger", {S("42")}, V(I(42))},
      {"tointeger", {S(" 42")}, V(kNull)},
      {"tointeger", {S("+7")}, V(I(7))},
      {"tointeger", {S("4.9")}, V(I(4))},
      {"tointeger", {S("-4.9")}, V(I(-4))},
      {"tointeger", {S("1e3")}, V(I(1000))},
      {"tointeger", {S("9223372036854775808")}, V(I(kMax))},
      {"tointeger", {S("-9223372036854775809")}, V(I(kMin))},
      {"tointeger", {S("inf")}, V(I(kMax))},
      {"tointeger", {S("-Infinity")}, V(I(kMin))},
      {"tointeger", {S("nan")}, V(I(0))},
      {"tointeger", {S("0x1F")}, V(kNull)},
      {"tointeger", {S("abc")}, V(kNull)},
      {"tointeger", {S("")}, V(kNull)},
      {"tointeger", {S("1_000")}, V(kNull)},
      {"tointeger", {B(true)}, V(I(1))},
      {"toint", {B(false)}, V(I(0))},
      {"tointeger", {F(3.99)}, V(I(3))},
      {"tointeger", {F(-3.99)}, V(I(-3))},
      {"tointeger", {F(9.3e18)}, V(I(kMax))},
      {"tointeger", {F(-9.3e18)}, V(I(kMin))},
      {"tointeger", {F(std::nan(""))}, V(I(0))},
      {"tointeger", {I(kMin)}, V(I(kMin))},
      {"tointeger", {kNull}, V(kNull)},
      {"tointeger", {L({I(1)})}, TypeErr("cannot convert LIST to INTEGER")},
      {"toint", {CypherValue(CypherDate{ymd(2024, 1, 31)})}, TypeErr("cannot convert DATE to INTEGER")},
  });
}

// Too large a number becomes an infinity and too small a one becomes zero, both with the sign of
// the text. In the rows with many zeros, digits and exponent each fit a double by themselves and
// only their product leaves the range. A zero stays zero whatever its exponent.
TEST(ConversionFunctions, ToFloat) {
  // "9007199254740993" is 2^53 + 1, halfway between two doubles, and rounds to the even one,
  // 9007199254740992. Forms known from C, such as "0x1p3" and "nan(1)", give Null. A BOOLEAN is
  // refused here although tointeger accepts it.
  expect_calls({
      {"tofloat", {S("1.5")}, V(F(1.5))},
      {"tofloat", {S(".5")}, V(F(0.5))},
      {"tofloat", {S("5.")}, V(F(5.0))},
      {"tofloat", {S("-1E-2")}, V(F(-0.01))},
      {"tofloat", {S("1e400")}, V(F(kInf))},
      {"tofloat", {S("-1e400")}, V(F(-kInf))},
      {"tofloat", {S("1e-400")}, V(F(0.0))},
      {"tofloat", {S("-1e-400")}, V(F(-0.0))},
      {"tofloat", {S("0.0000000000000000000000000000000000000000000000000000001e-300")}, V(F(0.0))},
      {"tofloat", {S("100000000000000000000000000000000000000000000000000000000e300")}, V(F(kInf))},
      {"tofloat", {S("0e999999999999999999999")}, V(F(0.0))},
      {"tofloat", {S("0.1")}, V(F(0.1))},
      {"tofloat", {S("9007199254740993")}, V(F(9007199254740992.0))},
      {"tofloat", {S("INF")}, V(F(kInf))},
      {"tofloat", {S("+infinity")}, V(F(kInf))},
      {"tofloat", {S("NaN")}, V(F(std::nan("")))},
      {"tofloat", {S("x")}, V(kNull)},
      {"tofloat", {S("nan(1)")}, V(kNull)},
      {"tofloat", {S("0x1p3")}, V(kNull)},
      {"tofloat", {S(".")}, V(kNull)},
      {"tofloat", {S("1e")}, V(kNull)},
      {"tofloat", {S("1e+")}, V(kNull)},
      {"tofloat", {S("+")}, V(kNull)},
      {"tofloat", {S("1.5 ")}, V(kNull)},
      {"tofloat", {S("--1")}, V(kNull)},
      {"tofloat", {I(3)}, V(F(3.0))},
      {"tofloat", {I(kMax)}, V(F(9223372036854775808.0))},
      {"tofloat", {F(2.5)}, V(F(2.5))},
      {"tofloat", {kNull}, V(kNull)},
      {"tofloat", {B(true)}, TypeErr("cannot convert BOOLEAN to FLOAT")},
      {"tofloat", {M({})}, TypeErr("cannot convert MAP to FLOAT")},
  });
}

// The words true and false match in either case but are not trimmed, and other words such as "yes"
// give Null. Any INTEGER but 0 counts as true, so -1 does; a FLOAT is an error even when it is
// 1.0.
TEST(ConversionFunctions, ToBoolean) {
  expect_calls({
      {"toboolean", {S("TRUE")}, V(B(true))},
      {"toboolean", {S("False")}, V(B(false))},
      {"toboolean", {S(" true")}, V(kNull)},
      {"toboolean", {S("yes")}, V(kNull)},
      {"toboolean", {S("")}, V(kNull)},
      {"toboolean", {I(0)}, V(B(false))},
      {"toboolean", {I(-1)}, V(B(true))},
      {"toboolean", {B(false)}, V(B(false))},
      {"toboolean", {kNull}, V(kNull)},
      {"toboolean", {F(1.0)}, TypeErr("cannot convert FLOAT to BOOLEAN")},
      {"toboolean", {L({})}, TypeErr("cannot convert LIST to BOOLEAN")},
  });
}

// These functions answer for Null instead of passing it on: its type name is the string "NULL",
// and exists gives false. Zero and an empty list do exist. coalesce returns the first argument
// that is not Null, and a list holding a Null is such an argument; with Nulls alone the result is
// Null.
TEST(ConversionFunctions, Inspection) {
  expect_calls({
      {"typename", {kNull}, V(S("NULL"))},
      {"valuetype", {F(1.0)}, V(S("FLOAT"))},
      {"typename", {edge()}, V(S("RELATIONSHIP"))},
      {"typename", {CypherValue(core::NodeId{4})}, V(S("NODE"))},
      {"typename", {CypherValue(CypherLocalTime{0})}, V(S("LOCAL_TIME"))},
      {"exists", {kNull}, V(B(false))},
      {"exists", {I(0)}, V(B(true))},
      {"exists", {L({})}, V(B(true))},
      {"coalesce", {kNull, kNull}, V(kNull)},
      {"coalesce", {kNull, I(2), I(3)}, V(I(2))},
      {"coalesce", {L({kNull})}, V(L({kNull}))},
      {"coalesce", {kNull}, V(kNull)},
      {"coalesce", {}, TypeErr("coalesce() requires at least one argument")},
  });
}

// A negative year keeps four digits after its sign, and a local time on a whole second has no
// fraction.
TEST(ConversionFunctions, TemporalTexts) {
  EXPECT_EQ(temporal_to_string(CypherValue(CypherDate{ymd(-1, 12, 5)})), "-0001-12-05");
  EXPECT_EQ(temporal_to_string(CypherValue(CypherLocalTime{value_builders::hms(9, 5, 7)})), "09:05:07");
}

}  // namespace
}  // namespace cypher::functions::tests::conversion_functions_test
