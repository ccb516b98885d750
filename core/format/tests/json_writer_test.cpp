/*
 * Checks the JSON output byte for byte: floats, string escapes, nested containers and the debug
 * check on key order. Floats are tested both by a table of exact texts and by reading random
 * values back. The free append functions are called directly where no container is involved, and a
 * JsonWriter only where separators and nesting matter.
 */
#include "core/format/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace core::format::tests::json_writer_test {
namespace {

std::string number_text(double d) {
  std::string out;
  append_json_number(out, d);
  return out;
}

TEST(JsonWriter, FloatsShowAPointOrAnExponentAndReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.0001, "0.0001"},
      {1.5e-5, "1.5e-5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Comparing texts rather than values tells -0.0 from 0.0, which are equal as doubles.
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, RandomFloatsReadBackExactly) {
  // The seed is fixed and the standard defines this generator's output, so a failure repeats on
  // each run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double d = 0;
    static_assert(sizeof d == sizeof bits);
    // Random bit patterns spread the values over all exponents, subnormals included, which a
    // uniform range of doubles would hardly touch.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities are written as null and cannot be read back.
    if (!std::isfinite(d)) continue;
    const std::string text = number_text(d);
    // Without a point or an exponent a reader would take the number for an integer.
    ASSERT_TRUE(text.find_first_of(".e") != std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuoteBackslashAndControls) {
  struct Case {
    // The view's explicit length of 3 keeps the case that begins with a NUL byte from being read
    // as empty.
    std::string_view text;
    const char* json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"/ stays", R"("/ stays")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(JsonWriter, ContainersAreCompact) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("_type");
  w.string("x");
  w.key("a");
  w.begin_array();
  w.integer(-1);
  w.unsigned_integer(std::numeric_limits<uint64_t>::max());
  w.integer(std::numeric_limits<int64_t>::min());
  // Empty containers between other elements show that a closed container leaves its parent's comma
  // state intact: [] is followed by a comma, and nothing is written inside it.
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.null();
  w.boolean(true);
  w.boolean(false);
  // 0.5 is exact in both widths, so widening the float adds no digits.
  w.number(0.5f);
  w.end_array();
  w.key("b");
  w.number(3.0);
  w.end_object();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(
      out,
      R"({"_type":"x","a":[-1,18446744073709551615,-9223372036854775808,[],{},null,true,false,0.5],"b":3.0})");
}

TEST(JsonWriterDeathTest, KeysOutOfOrderAreCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("b");
  // The value must come first. With "b" still pending, the next key would fail the check on
  // after_key_ instead of the one on order.
  w.null();
  // The pattern is matched against the output of the failed check, so renaming last_key in the
  // writer means changing it here too.
  EXPECT_DEATH(w.key("a"), "last_key");
#endif
}

}  // namespace
}  // namespace core::format::tests::json_writer_test
