#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "cypher/semantic/tests/check_helpers.h"

namespace cypher::semantic::tests::wide_statement_test {
namespace {

using testing::check;

// Wide statements: every rule that applies per item or per sort item must
// not walk the other items again, and the nested forms must not copy the
// scope. Each statement here took minutes (the square of its width) before;
// bench/cypher_parse.cpp follows the growth.
constexpr int kWidth = 10'000;

std::string joined(int n, const std::function<std::string(int)>& item) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += item(i);
  }
  return out;
}

TEST(WideStatementTest, ProjectionsAndSortItems) {
  auto item = [](int i) { return fmt::format("n.k{0} AS a{0}", i); };
  auto sort = [](int i) { return fmt::format("a{}", i); };
  auto aggregate = [](int i) { return fmt::format("count(n.k{0}) AS c{0}", i); };
  auto aggregate_sort = [](int i) { return fmt::format("count(n.k{})", i); };
  const std::pair<std::string, const char*> cases[] = {
      {"MATCH (n) RETURN " + joined(kWidth, item) + " ORDER BY " + joined(kWidth, sort), "ok"},
      {"MATCH (n) RETURN DISTINCT " + joined(kWidth, item) + " ORDER BY " + joined(kWidth, sort), "ok"},
      {"MATCH (n) WITH n, " + joined(kWidth, aggregate) + " ORDER BY " + joined(kWidth, aggregate_sort) +
           " RETURN n",
       "ok"},
      {"MATCH (n) RETURN n, " + joined(kWidth, aggregate) + " ORDER BY " + joined(kWidth, aggregate_sort),
       "ok"},
      {"MATCH (n) WITH " + joined(kWidth, item) + " ORDER BY " + joined(kWidth, sort) +
           " WHERE a1 > 0 RETURN a0",
       "ok"},
      // The last sort item breaks a rule: still found.
      {"MATCH (n) WITH n, " + joined(kWidth, aggregate) + " ORDER BY " + joined(kWidth, aggregate_sort) +
           ", count(n.x) RETURN n",
       "Variable `count(n.x)` not defined"},
      {"MATCH (n) RETURN DISTINCT " + joined(kWidth, item) + " ORDER BY " + joined(kWidth, sort) + ", n.x",
       "In a RETURN with DISTINCT, ORDER BY expression `n.x` is not part of the RETURN projection"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(check(text), expected) << text.substr(0, 80);
}

TEST(WideStatementTest, ManyNamesInScope) {
  const std::string nodes = joined(kWidth, [](int i) { return fmt::format("(v{})", i); });
  // Nested forms bind their names over a scope of many names.
  const std::string comprehensions =
      joined(kWidth, [](int i) { return fmt::format("[x IN [v{0}] | x] AS l{0}", i); });
  EXPECT_EQ(check("MATCH " + nodes + " RETURN " + comprehensions), "ok");
  const std::string reductions =
      joined(kWidth, [](int i) { return fmt::format("reduce(s = 0, x IN [v{0}] | s) AS r{0}", i); });
  EXPECT_EQ(check("MATCH " + nodes + " RETURN " + reductions), "ok");
  // WITH * keeps every name, as many times as it is written.
  std::string stars = "MATCH " + nodes;
  for (int i = 0; i < kWidth; ++i) stars += " WITH * ORDER BY v0 WHERE v1 IS NOT NULL";
  EXPECT_EQ(check(stars + " RETURN v2"), "ok");
  EXPECT_EQ(check(stars + " RETURN x"), "Variable `x` not defined");
  // Names bound inside a nested form do not leak, however wide the scope.
  EXPECT_EQ(check("MATCH " + nodes + " RETURN [x IN [1] | x] AS l, x"), "Variable `x` not defined");
}

}  // namespace
}  // namespace cypher::semantic::tests::wide_statement_test
