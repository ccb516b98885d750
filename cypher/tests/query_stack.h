#pragma once

// Holding a stage of the query engine to the stack of a query thread:
// run_with_stack runs a callable on a thread of exactly kQueryStackSize (or
// another size), and deepest_statements gives, for every nesting shape the
// parser knows, the deepest statement it accepts, which also passes the
// semantic checks. A stage's test runs each statement through the stages up
// to its own on such a thread (cypher/tests/query_stack_test.cpp does so
// for parsing, the checks and planning).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/thread.h"
#include "cypher/parser/parse.h"
#include "cypher/query_stack.h"

namespace cypher::testing {

// Runs fn on a new thread with `stack_size` bytes of stack and waits for
// it. A thread that cannot be created fails the test; a stage that needs
// more stack crashes it (AddressSanitizer names the overflow).
inline void run_with_stack(const std::function<void()>& fn, size_t stack_size = kQueryStackSize) {
  const int rc = core::platform::run_on_thread(stack_size, [&] { fn(); });
  ASSERT_EQ(rc, 0) << "no thread with a stack of " << stack_size << " bytes";
}

// The most stack fn used, run as run_with_stack runs it.
inline size_t stack_used(const std::function<void()>& fn, size_t stack_size = kQueryStackSize) {
  size_t used = 0;
  const int rc = core::platform::run_on_thread(
      stack_size, [&] { fn(); }, &used);
  EXPECT_EQ(rc, 0) << "no thread with a stack of " << stack_size << " bytes";
  return used;
}

struct NestingShape {
  const char* name;
  std::function<std::string(int)> statement;  // nested n levels deep
};

inline std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every way the grammar nests, each written so that it passes the semantic
// checks at any depth.
inline const std::vector<NestingShape>& nesting_shapes() {
  static const std::vector<NestingShape> shapes = {
      {"parentheses", [](int n) { return "RETURN " + repeat("(", n) + "1" + repeat(")", n); }},
      {"lists", [](int n) { return "RETURN " + repeat("[", n) + repeat("]", n); }},
      {"maps", [](int n) { return "RETURN " + repeat("{a: ", n) + "1" + repeat("}", n); }},
      {"unary minus", [](int n) { return "RETURN " + repeat("- ", n) + "1"; }},
      {"not", [](int n) { return "RETURN " + repeat("NOT ", n) + "true"; }},
      // A short run of one level's operators nests (until it would pass the
      // limit), a long one is one node: runs inside runs nest either way.
      {"nested runs", [](int n) { return "RETURN " + repeat("1 + 1 - 1 + (", n) + "1" + repeat(")", n); }},
      {"nested long runs",
       [](int n) { return "RETURN " + repeat("1" + repeat(" * 1", 20) + " * (", n) + "1" + repeat(")", n); }},
      {"nested additions", [](int n) { return "RETURN " + repeat("1 + (", n) + "1" + repeat(")", n); }},
      {"nested products", [](int n) { return "RETURN " + repeat("2 * -(", n) + "1" + repeat(")", n); }},
      {"nested powers", [](int n) { return "RETURN " + repeat("2 ^ (", n) + "1" + repeat(")", n); }},
      // Runs of AND and OR are built balanced.
      {"nested xor runs",
       [](int n) { return "RETURN " + repeat("false XOR false XOR (", n) + "true" + repeat(")", n); }},
      {"nested or", [](int n) { return "RETURN " + repeat("false OR (", n) + "true" + repeat(")", n); }},
      {"nested xor", [](int n) { return "RETURN " + repeat("false XOR (", n) + "true" + repeat(")", n); }},
      {"nested and not",
       [](int n) { return "RETURN " + repeat("true AND NOT (", n) + "true" + repeat(")", n); }},
      {"nested comparisons",
       [](int n) { return "RETURN " + repeat("true = (", n) + "true" + repeat(")", n); }},
      {"nested in", [](int n) { return "RETURN " + repeat("1 IN [", n) + "1" + repeat("]", n); }},
      {"nested starts with",
       [](int n) { return "RETURN " + repeat("'a' STARTS WITH (", n) + "'a'" + repeat(")", n); }},
      {"property chain", [](int n) { return "WITH {} AS a RETURN a" + repeat(".b", n); }},
      {"index chain", [](int n) { return "RETURN [1]" + repeat("[0]", n); }},
      {"slice chain", [](int n) { return "RETURN [1]" + repeat("[0..1]", n); }},
      {"nested indexes", [](int n) { return "RETURN " + repeat("[1][", n) + "0" + repeat("]", n); }},
      {"is null chain", [](int n) { return "RETURN 1" + repeat(" IS NULL", n); }},
      {"label chain", [](int n) { return "MATCH (n) WHERE n" + repeat(":A", n) + " RETURN n"; }},
      {"calls", [](int n) { return "RETURN " + repeat("abs(", n) + "1" + repeat(")", n); }},
      {"temporal calls",
       [](int n) { return "RETURN " + repeat("date.truncate('day', ", n) + "1" + repeat(")", n); }},
      {"case", [](int n) { return "RETURN " + repeat("CASE WHEN true THEN ", n) + "1" + repeat(" END", n); }},
      {"case operands",
       [](int n) { return "RETURN " + repeat("CASE ", n) + "1" + repeat(" WHEN 1 THEN 2 END", n); }},
      {"list comprehensions", [](int n) { return "RETURN " + repeat("[x IN ", n) + "[]" + repeat("]", n); }},
      {"comprehension bodies",
       [](int n) { return "RETURN " + repeat("[x IN [1] | ", n) + "x" + repeat("]", n); }},
      {"reduce",
       [](int n) { return "RETURN " + repeat("reduce(a = 0, x IN [1] | ", n) + "a" + repeat(")", n); }},
      {"quantifiers",
       [](int n) { return "RETURN " + repeat("any(x IN [1] WHERE ", n) + "true" + repeat(")", n); }},
      {"exists subqueries",
       [](int n) {
         return "MATCH (a) WHERE " + repeat("EXISTS { MATCH (a) WHERE ", n) + "true" + repeat(" }", n) +
                " RETURN a";
       }},
      {"full exists subqueries",
       [](int n) {
         return "MATCH (a) WHERE " + repeat("EXISTS { MATCH (a) WITH a WHERE ", n) + "true" +
                repeat(" RETURN a }", n) + " RETURN a";
       }},
      {"count subqueries",
       [](int n) {
         return "MATCH (a) WHERE " + repeat("COUNT { (a) WHERE ", n) + "true" + repeat(" } > 0", n) +
                " RETURN a";
       }},
      {"pattern comprehensions",
       [](int n) {
         return "MATCH (a) RETURN " + repeat("[(a)-->(b) | ", n) + "1" + repeat("]", n) + " AS x";
       }},
      {"patterns in property maps",
       [](int n) {
         return "MATCH (a {k: " + repeat("({k: ", n) + "1" + repeat("})-->()", n) + "}) RETURN a";
       }},
      {"where",
       [](int n) { return "MATCH (n) WHERE " + repeat("(", n) + "true" + repeat(")", n) + " RETURN n"; }},
      {"set values", [](int n) { return "MATCH (n) SET n.x = " + repeat("[", n) + repeat("]", n); }},
      {"order by", [](int n) { return "RETURN 1 AS x ORDER BY " + repeat("-", n) + "x"; }},
  };
  return shapes;
}

struct DeepStatement {
  const char* shape;
  int depth;              // levels of the shape
  std::string statement;  // the deepest accepted: one level more is refused
};

// The deepest statement of every shape, found once by bisection on what the
// parser accepts (on a thread with room to spare).
inline const std::vector<DeepStatement>& deepest_statements() {
  static const std::vector<DeepStatement> statements = [] {
    std::vector<DeepStatement> out;
    run_with_stack(
        [&] {
          for (const NestingShape& shape : nesting_shapes()) {
            int accepted = 1;
            int refused = 1000;
            while (refused - accepted > 1) {
              const int mid = (accepted + refused) / 2;
              (parser::parse(shape.statement(mid)) ? accepted : refused) = mid;
            }
            out.push_back(DeepStatement{shape.name, accepted, shape.statement(accepted)});
          }
        },
        size_t{256} << 20);
    return out;
  }();
  return statements;
}

}  // namespace cypher::testing
