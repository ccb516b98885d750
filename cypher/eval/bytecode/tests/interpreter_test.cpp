/*
 * Runs compiled predicates on the fixture's graph and checks the interpreter's answers against
 * tables written by hand. Each text is parsed, given a layout, compiled and then run through all
 * three entry points, which must agree on the value, the two-valued result and the three-valued
 * truth. A second table pins error kinds and exact messages. The last test skips the compiler and
 * hands the interpreter broken programs, which must end in an Internal error.
 */
#include "cypher/eval/bytecode/interpreter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/tests/eval_fixture.h"

namespace cypher::eval::bytecode::tests::interpreter_test {
namespace {

using namespace value_builders;
using eval::testing::EvalGraph;
using eval::testing::parse_expr;
using eval::testing::same_value;

// Results of one program from run_program, run_predicate and run_predicate_3v. Each keeps its own
// error, so a test can see whether all of them failed.
struct Outcome {
  QueryExpected<CypherValue> value;
  QueryExpected<bool> two;
  QueryExpected<std::optional<bool>> three;
};

Outcome run(const EvalGraph& g, std::string_view text) {
  const ast::Expr expr = parse_expr(text);
  const frame::FrameLayout layout = g.layout_for(expr);
  const std::optional<Program> program = compile(expr, layout);
  EXPECT_TRUE(program) << text << " does not compile";
  // The failure is already recorded; this filler only avoids dereferencing the empty optional.
  if (!program) return {CypherValue(), false, std::nullopt};
  const frame::Frame row = g.row_for(layout);
  frame::QueryContextScope scope(g.context);
  // All three runs use the same row, inside the scope that supplies the parameters.
  return {run_program(*program, row, g.store), run_predicate(*program, row, g.store),
          run_predicate_3v(*program, row, g.store)};
}

TEST(Interpreter, ValuesAndTruth) {
  EvalGraph g;
  // Null gives false in the two-valued column and no value in the three-valued one. A value that
  // is not a boolean counts as true, even the 0 from the % -1 row. Integer overflow wraps, so the
  // largest integer plus 1 gives the smallest, and a remainder takes the sign of its left operand:
  // 7 % -3 is 1 and -7.5 % 2 is -1.5.
  const struct {
    const char* text;
    CypherValue value;
    bool two;
    std::optional<bool> three;
  } cases[] = {
      {"c.age > 30", nullptr, false, std::nullopt},
      {"b.age > 30", true, true, true},
      {"a.age > 20 OR 1 / 0 = 1", true, true, true},  // the right side is skipped
      {"a.age > 40 AND 1 / 0 = 1", false, false, false},
      {"a.name OR false", true, true, true},
      {"a.name AND 1", true, true, true},
      {"nul AND false", false, false, false},
      {"nul OR false", nullptr, false, std::nullopt},
      {"NOT a.name", false, false, false},
      {"NOT null", nullptr, false, std::nullopt},
      {"null IN []", false, false, false},
      {"1 IN [2, null]", nullptr, false, std::nullopt},
      {"1 IN [null, 1]", true, true, true},
      {"1 IN $ls", true, true, true},
      {"'a' + 'b'", "ab", true, true},
      {"[1] + [2]", L({1, 2}), true, true},
      {"9223372036854775807 + 1", std::numeric_limits<int64_t>::min(), true, true},
      {"(-9223372036854775807 - 1) / -1", std::numeric_limits<int64_t>::min(), true, true},
      {"(-9223372036854775807 - 1) % -1", 0, true, true},
      {"-(-9223372036854775807 - 1)", std::numeric_limits<int64_t>::min(), true, true},
      {"7 % -3", 1, true, true},
      {"-7.5 % 2", -1.5, true, true},
      {"1.0 / 0", std::numeric_limits<double>::infinity(), true, true},
      {"$q STARTS WITH ''", true, true, true},
      {"s CONTAINS 1", nullptr, false, std::nullopt},
      {"k.since = 2020 AND an.age = 30 AND mp.y = 'z' AND d.year = 2024", true, true, true},
      {"$missing IS NULL", true, true, true},
      {"i * f", 17.5, true, true},
      {"[1, 2.5] = [1, 2.5]", true, true, true},
      {"NOT a.kind IN ['a', 'b']", false, false, false},
      {"NOT b.kind IN ['a', 'b']", true, true, true},  // 5 is not a string
      // The fused test answers as NOT, IN and the property read would.
      {"NOT c.kind IN ['a']", nullptr, false, std::nullopt},  // absent
      {"NOT c.kind IN []", true, true, true},
      {"NOT nul.kind IN ['a']", nullptr, false, std::nullopt},
      {"NOT an.kind IN ['a']", false, false, false},  // a full value
      {"NOT k.since IN ['2020']", true, true, true},
      {"NOT a.nokey IN ['a']", nullptr, false, std::nullopt},  // a key never interned
  };
  for (const auto& c : cases) {
    const Outcome r = run(g, c.text);
    // Ends the whole test on an error, before the value is dereferenced below.
    ASSERT_TRUE(r.value) << c.text << ": " << r.value.error().message();
    EXPECT_TRUE(same_value(*r.value, c.value)) << c.text << " gave " << r.value->fmt_debug();
    EXPECT_EQ(*r.two, c.two) << c.text;
    EXPECT_EQ(*r.three, c.three) << c.text;
  }
}

TEST(Interpreter, Errors) {
  EvalGraph g;
  // Must come before the runs: the three rows that expect deleted entity access depend on it, one
  // of them through the fused not-in test.
  ASSERT_TRUE(g.store.delete_node(g.carl));
  const struct {
    const char* text;
    // Kept apart from the message because the text does not give the kind away: division by zero
    // is Arithmetic, yet its message starts with 'type error'.
    QueryError::Kind kind;
    const char* message;
  } cases[] = {
      {"1 / 0", QueryError::Kind::Arithmetic, "type error: / by zero"},
      {"1 % 0", QueryError::Kind::Arithmetic, "type error: / by zero"},
      {"'a' + 1", QueryError::Kind::Type, "type error: cannot add STRING and INTEGER"},
      {"1 + a", QueryError::Kind::Type, "type error: cannot add INTEGER and NODE"},
      {"s - 1", QueryError::Kind::Type, "type error: cannot subtract STRING and INTEGER"},
      {"t * 1", QueryError::Kind::Type, "type error: cannot multiply BOOLEAN and INTEGER"},
      {"mp / 1", QueryError::Kind::Type, "type error: cannot divide MAP by INTEGER"},
      {"k % 1", QueryError::Kind::Type, "type error: cannot modulo RELATIONSHIP by INTEGER"},
      {"-s", QueryError::Kind::Type, "type error: cannot negate STRING"},
      {"1 IN 'abc'", QueryError::Kind::Type, "type error: IN requires a list on the right side, got STRING"},
      {"c.name = 'x'", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
      {"cn.name = 'x'", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
      {"NOT c.name IN ['x']", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(g, c.text);
    ASSERT_FALSE(r.value) << c.text << " gave " << r.value->fmt_debug();
    EXPECT_EQ(r.value.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.value.error().message(), c.message) << c.text;
    // A predicate has to pass the error on, not answer false as it does for Null.
    EXPECT_FALSE(r.two);
    EXPECT_FALSE(r.three);
  }
}

// Hand-built programs that the compiler never makes fail the run; nothing
// is read or written outside the row, the tables or the stack.
TEST(Interpreter, MalformedProgramsFailCleanly) {
  EvalGraph g;
  const frame::Frame row = g.row_for(g.layout);
  using O = Opcode;
  // One fault per program, so an accepted program points at the check that let it through.
  std::vector<Program> programs(7);
  programs[0].instructions = {{O::LoadSlot, 999}, {O::LoadSlot, 999}};  // two values left
  // The constants table is empty, so index 0 is already outside it.
  programs[1].instructions = {{O::LoadConst, 0}};
  programs[2].constants = {CypherValue(1)};
  // Nine pushes against kMaxStack of 8: the last one has no entry to go to.
  programs[2].instructions.assign(9, {O::LoadConst, 0});
  // Eq would pop two values from an empty stack.
  programs[3].instructions = {{O::Eq}};
  programs[4].constants = {CypherValue(true)};
  // The jump goes back to 0, where the same true would be pushed and the jump taken again.
  programs[4].instructions = {{O::LoadConst, 0}, {O::JumpIfTrue, 0}};
  programs[5].instructions = {{static_cast<O>(200)}};
  // Slot 0 is not the problem: key 0 and string set 0 point into empty tables.
  programs[6].instructions = {{O::PropertyNotInStrings, 0, 0, 0}};
  for (size_t i = 0; i < programs.size(); ++i) {
    auto v = run_program(programs[i], row, g.store);
    ASSERT_FALSE(v) << i;
    // Internal marks a broken program, as distinct from the errors a query's own values can cause.
    EXPECT_EQ(v.error().kind(), QueryError::Kind::Internal) << i;
  }
  Program empty;
  // With no instructions nothing is left on the stack, so there is no answer to give.
  EXPECT_FALSE(run_predicate(empty, row, g.store));
  Program past_the_row;
  past_the_row.instructions = {{O::LoadSlot, 999}, {O::IsNull}};
  // A slot past the end of the row reads as Null and is no error, so IsNull gives true. Program 0
  // loads the same slot and fails only because two values remain.
  EXPECT_EQ(run_predicate(past_the_row, row, g.store), true);
}

}  // namespace
}  // namespace cypher::eval::bytecode::tests::interpreter_test
