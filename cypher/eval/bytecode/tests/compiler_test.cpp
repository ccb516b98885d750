/*
 * Compiles query texts against small hand-made layouts and checks the exact program that comes
 * out: its instructions, side tables and stack need. Expected operands are indexes, so they depend
 * on the order in which slots are declared and on the order in which names and literals first
 * appear in the text. Other tests pin what the compiler must refuse by returning no program, and
 * feed hand-built programs to stack_need, which must return a depth only for well-formed ones.
 */
#include "cypher/eval/bytecode/compiler.h"

#include <gtest/gtest.h>

#include "cypher/eval/tests/eval_fixture.h"

namespace cypher::eval::bytecode::tests::compiler_test {
namespace {

using eval::testing::parse_expr;
using O = Opcode;

// Slots: a 0, b 1, c 2, n 3.
frame::FrameLayout abcn() {
  frame::FrameLayout layout;
  for (const char* name : {"a", "b", "c", "n"}) layout.declare(name, 0);
  return layout;
}

// Gives the braced list a type: a bare {...} cannot be an argument of EXPECT_EQ, which deduces its
// parameter types.
std::vector<Instruction> code(std::initializer_list<Instruction> list) { return list; }

TEST(Compile, PropertyComparison) {
  const std::optional<Program> p = compile(parse_expr("n.name = 'a'"), abcn());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->instructions, code({{O::LoadSlot, 3}, {O::GetProperty, 0}, {O::LoadConst, 0}, {O::Eq}}));
  EXPECT_EQ(p->property_keys, std::vector<std::string>{"name"});
  ASSERT_EQ(p->constants.size(), 1u);
  EXPECT_EQ(p->constants[0].as_string(), "a");
  // The property replaces the slot's value in place, so the peak is that property plus the
  // constant.
  EXPECT_EQ(p->max_stack, 2u);
}

TEST(Compile, ShortCircuitJumpsLandAfterTheCombiningInstruction) {
  const std::optional<Program> p = compile(parse_expr("a.x = 1 AND b.y = 2"), abcn());
  ASSERT_TRUE(p);
  ASSERT_EQ(p->instructions.size(), 10u);
  // The left comparison takes 0 to 3, the jump 4, the right comparison 5 to 8 and And 9. Target 10
  // is just past the end: a taken jump leaves the left value as the whole answer.
  EXPECT_EQ(p->instructions[4], (Instruction{O::JumpIfFalse, 10}));
  EXPECT_EQ(p->instructions[9].opcode, O::And);

  const std::optional<Program> q = compile(parse_expr("a.x = 1 OR b.y = 2"), abcn());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->instructions[4], (Instruction{O::JumpIfTrue, 10}));
  EXPECT_EQ(q->instructions[9].opcode, O::Or);
}

TEST(Compile, FusedNotInStrings) {
  const std::optional<Program> p = compile(parse_expr("NOT n.kind IN ['a', 'b', 'a']"), abcn());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->instructions, code({{O::PropertyNotInStrings, 3, 0, 0}}));
  // The set keeps the written list as it is, repeated 'a' included.
  EXPECT_EQ(p->string_sets, (std::vector<std::vector<std::string>>{{"a", "b", "a"}}));

  const std::optional<Program> empty = compile(parse_expr("NOT n.kind IN []"), abcn());
  ASSERT_TRUE(empty);
  // An empty list holds nothing but strings, so it is fused too, with an empty set.
  EXPECT_EQ(empty->instructions, code({{O::PropertyNotInStrings, 3, 0, 0}}));
  EXPECT_TRUE(empty->string_sets[0].empty());

  const std::optional<Program> mixed = compile(parse_expr("NOT n.kind IN ['a', 1]"), abcn());
  ASSERT_TRUE(mixed);
  // One element that is not a string rules out the string set; the whole list becomes constant 0
  // for the general In and Not.
  EXPECT_EQ(mixed->instructions,
            code({{O::LoadSlot, 3}, {O::GetProperty, 0}, {O::LoadConst, 0}, {O::In}, {O::Not}}));
  EXPECT_TRUE(mixed->string_sets.empty());

  // z has no slot in the layout, so the fused form is refused as well.
  EXPECT_FALSE(compile(parse_expr("NOT z.kind IN ['a']"), abcn()));
}

TEST(Compile, NamesAreEnteredOnce) {
  const std::optional<Program> p = compile(parse_expr("$p > 1 OR $p < 0"), abcn());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->param_names, std::vector<std::string>{"p"});
  EXPECT_EQ(p->instructions[0], (Instruction{O::LoadParam, 0}));
  // Index 4 is the second load: load, constant, comparison and jump come before it, and it reuses
  // name 0.
  EXPECT_EQ(p->instructions[4], (Instruction{O::LoadParam, 0}));

  const std::optional<Program> q = compile(parse_expr("n.a = 1 OR n.a = 2"), abcn());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->property_keys, std::vector<std::string>{"a"});
  EXPECT_EQ(q->constants.size(), 2u);  // equal literals are not shared
}

TEST(Compile, RefusedShapes) {
  // Among these, z is undeclared, n.m.k and $p.x read a property of something other than a
  // variable, and [1, a] and [1, [2]] are not flat lists of literals.
  for (const char* text : {"1 < n.x < 3", "n.x ^ 2", "a XOR b", "n.s =~ 'a+'", "size(n.s) > 1", "n.m.k = 1",
                           "[1, [2]]", "[1, a]", "CASE WHEN a THEN 1 END", "z = 1", "z.x = 1", "$p.x = 1",
                           "l[0] = 1", "{a: 1}", "[x IN [1] | x]", "all(x IN [1] WHERE x)",
                           "reduce(s = 0, x IN [1] | s + x)", "n{.a}", "EXISTS { MATCH (q) }"}) {
    EXPECT_FALSE(compile(parse_expr(text), abcn())) << text;
  }
}

TEST(Compile, EmptyLayoutCompilesOnlyConstantsAndParameters) {
  const frame::FrameLayout none;
  EXPECT_TRUE(compile(parse_expr("$p + 1 > 2 AND 'a' STARTS WITH $q"), none));
  EXPECT_TRUE(compile(parse_expr("1 IN [1, 2.5, 'x', null, true]"), none));
  EXPECT_FALSE(compile(parse_expr("n.x = 1"), none));
  EXPECT_FALSE(compile(parse_expr("n IS NULL"), none));
}

// Right-nested operators need one more entry per level; past the fixed
// stack the compiler gives up and the evaluator answers instead.
TEST(Compile, StackDepthIsBounded) {
  auto right_nested_or = [](int n) {
    std::string out = "n.v = 0";
    for (int i = 1; i <= n; ++i) out = "n.v = " + std::to_string(i) + " OR (" + out + ")";
    return out;
  };
  // x OR (y OR (z ...)): each level keeps its left value below the right.
  const std::optional<Program> six = compile(parse_expr(right_nested_or(6)), abcn());
  ASSERT_TRUE(six);
  // Six left results wait while the innermost comparison holds two values: 6 + 2 = 8, exactly
  // kMaxStack. A seventh level would need 9.
  EXPECT_EQ(six->max_stack, 8u);
  EXPECT_FALSE(compile(parse_expr(right_nested_or(7)), abcn()));
  // Left-nested chains stay shallow however long.
  std::string left = "n.v = 0";
  for (int i = 1; i <= 100; ++i) left = "(" + left + ") OR n.v = " + std::to_string(i);
  const std::optional<Program> long_chain = compile(parse_expr(left), abcn());
  ASSERT_TRUE(long_chain);
  // One finished left result waits below the two values of the next comparison, at any length.
  EXPECT_EQ(long_chain->max_stack, 3u);
}

TEST(StackNeed, RefusesMalformedPrograms) {
  Program p;
  p.instructions = {{O::LoadConst, 0}};
  EXPECT_FALSE(stack_need(p));  // no constant 0
  p.constants.push_back(CypherValue(1));
  EXPECT_EQ(stack_need(p), 1u);
  // Eq needs two values and finds one.
  p.instructions = {{O::LoadConst, 0}, {O::Eq}};
  EXPECT_FALSE(stack_need(p));  // underflow
  p.instructions = {{O::LoadConst, 0}, {O::LoadConst, 0}};
  EXPECT_FALSE(stack_need(p));  // two values left
  p.instructions = {{O::LoadConst, 0}, {O::JumpIfTrue, 0}};
  EXPECT_FALSE(stack_need(p));  // backwards
  // The program has two instructions, so 2 is the last target allowed and 3 is already outside.
  p.instructions = {{O::LoadConst, 0}, {O::JumpIfTrue, 3}};
  EXPECT_FALSE(stack_need(p));  // past the end
  p.instructions = {{static_cast<Opcode>(99)}};
  EXPECT_FALSE(stack_need(p));
}

}  // namespace
}  // namespace cypher::eval::bytecode::tests::compiler_test
