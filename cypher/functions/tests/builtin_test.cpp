/*
 * Tests the lookup of built-in functions by name: which names are known, how a wrong argument
 * count is reported, and that aliases and temporal names reach the right function. Nearly
 * everything goes through call_builtin, either directly or by the table helpers of call_cases.h;
 * check_arity is also called by itself. What the functions compute matters here only where an
 * alias is compared with its main name.
 */
#include "cypher/functions/builtin.h"

#include <gtest/gtest.h>

#include <string>

#include "cypher/functions/tests/call_cases.h"

namespace cypher::functions::tests::builtin_test {
namespace {

using namespace testing;
using value_builders::L;
using K = QueryError::Kind;

const CypherValue kNull;

// Names are matched exactly and in lower case, so "toUpper" is as unknown as "frobnicate", and the
// message repeats the name as it was given. The aggregates count and collect are unknown to this
// lookup too.
TEST(Builtin, UnknownNamesAreEntityNotFound) {
  for (std::string name : {"frobnicate", "count", "collect", "to_upper", "to upper", "toUpper", "TOUPPER", "",
                           "datetime.", "abcdefghijkl", "localdatetime.transactionx"}) {
    expect_call(
        {name, {CypherValue("a")}, Err("semantic error: unknown function: " + name, K::EntityNotFound)});
  }
}

// Each is a known name cut short, such as "relationships" less one byte or "duration.indays" less
// three. Only a comparison of the whole name rejects them.
TEST(Builtin, NoNameHasTwelveBytes) {
  // Twelve-byte prefixes of longer names.
  for (std::string name : {"relationship", "date.truncat", "localdatetim", "duration.ind"})
    EXPECT_EQ(call_builtin(name, {}).error().kind(), K::EntityNotFound) << name;
}

// The count is checked before the values, so a Null does not turn a wrong call into Null: pi(null)
// is an error. The message carries the alias that was called, "touppercase" and not "toupper".
// Functions with a variable count, such as substring, range and coalesce, word their own errors.
TEST(Builtin, ArityIsCheckedFirstWithTheNameAsCalled) {
  expect_calls({
      {"toupper", {CypherValue("a"), CypherValue("b")}, TypeErr("toupper() expected 1 arguments, got 2")},
      {"touppercase", {}, TypeErr("touppercase() expected 1 arguments, got 0")},
      {"btrim", {}, TypeErr("btrim() expected 1 arguments, got 0")},
      {"e", {CypherValue(1)}, TypeErr("e() expected 0 arguments, got 1")},
      {"pi", {kNull}, TypeErr("pi() expected 0 arguments, got 1")},
      {"rand", {kNull}, TypeErr("rand() expected 0 arguments, got 1")},
      // The count is wrong and so is the kind: the count is reported.
      {"abs", {CypherValue("x"), CypherValue(1)}, TypeErr("abs() expected 1 arguments, got 2")},
      {"round", {CypherValue(2.5), CypherValue(1)}, TypeErr("round() expected 1 arguments, got 2")},
      {"left", {CypherValue("a")}, TypeErr("left() expected 2 arguments, got 1")},
      {"replace", {kNull, kNull}, TypeErr("replace() expected 3 arguments, got 2")},
      {"rels", {}, TypeErr("rels() expected 1 arguments, got 0")},
      {"valuetype", {}, TypeErr("valuetype() expected 1 arguments, got 0")},
      {"startnode", {kNull, kNull}, TypeErr("startnode() expected 1 arguments, got 2")},
      {"substring", {CypherValue("a")}, TypeErr("substring() requires 2 or 3 arguments")},
      {"range", {CypherValue(1)}, TypeErr("range() requires 2 or 3 arguments")},
      {"coalesce", {}, TypeErr("coalesce() requires at least one argument")},
  });
}

// Each alias takes one argument, so every pair is run over the same five values of different
// kinds. The two calls must agree on success and then on the value or the message. Error texts
// about a wrong kind therefore must not quote the name as called, in contrast to the arity errors.
TEST(Builtin, AliasesBehaveLikeTheirNames) {
  const std::vector<std::pair<std::string, std::string>> aliases = {
      {"touppercase", "toupper"}, {"tolowercase", "tolower"}, {"btrim", "trim"},         {"length", "size"},
      {"rels", "relationships"},  {"toint", "tointeger"},     {"valuetype", "typename"},
  };
  const std::vector<CypherValue> args = {CypherValue(" Straße "), CypherValue("12"), L({CypherValue(1)}),
                                         kNull, CypherValue(2.5)};
  for (const auto& [alias, name] : aliases) {
    for (const CypherValue& arg : args) {
      SCOPED_TRACE(alias + " " + arg.fmt_debug());
      auto a = call_builtin(alias, std::span(&arg, 1));
      auto b = call_builtin(name, std::span(&arg, 1));
      ASSERT_EQ(a.has_value(), b.has_value());
      if (a)
        EXPECT_EQ(a->fmt_debug(), b->fmt_debug());
      else
        EXPECT_EQ(a.error().message(), b.error().message());
    }
  }
}

TEST(Builtin, EveryTemporalNameGoesToTheTemporalFamily) {
  std::vector<std::string> names = {"date",
                                    "time",
                                    "localtime",
                                    "datetime",
                                    "localdatetime",
                                    "duration",
                                    "duration.between",
                                    "duration.inmonths",
                                    "duration.indays",
                                    "duration.inseconds",
                                    "datetime.fromepoch",
                                    "datetime.fromepochmillis"};
  for (std::string kind : {"date", "time", "localtime", "datetime", "localdatetime"}) {
    names.push_back(kind + ".truncate");
    for (std::string clock : {"statement", "transaction", "realtime"}) names.push_back(kind + "." + clock);
  }
  // Twelve names listed by hand and, for each of five kinds, one truncation and three clocks: 12 +
  // 5 * 4 = 32. A new temporal name has to change this number.
  ASSERT_EQ(names.size(), 32u);
  for (const std::string& name : names) {
    // The calls have no arguments, so some names succeed, as the date clock does, and others fail.
    // Only failures need a look.
    auto got = call_builtin(name, {});
    // Whatever the temporal family answers, it is not the dispatcher's
    // unknown-name or arity error.
    if (!got) {
      EXPECT_NE(got.error().kind(), K::EntityNotFound) << name;
      // Arity errors of the dispatcher say "expected 1 arguments", while truncate() says "expects
      // 2 or 3 arguments", so this search tells them apart. A temporal message containing
      // "expected" would break the test.
      EXPECT_EQ(got.error().message().find("expected"), std::string::npos) << name;
    }
  }
}

// The second parameter is the count given and the third the count wanted: 1 and 0 read "expected 0
// arguments, got 1".
TEST(Builtin, CheckArity) {
  EXPECT_TRUE(check_arity("f", 2, 2).has_value());
  auto e = check_arity("f", 1, 0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "type error: f() expected 0 arguments, got 1");
  EXPECT_EQ(e.error().kind(), K::Type);
}

}  // namespace
}  // namespace cypher::functions::tests::builtin_test
