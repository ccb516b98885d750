// Every compiled predicate gives the evaluator's answer: the same value and
// truth, or errors of the same kind (texts may differ: each keeps its own
// message family). The table is every operator over a spread of operands of
// every kind, against the small graph of eval_fixture.h.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/eval/value_operators.h"

namespace cypher::eval::bytecode::tests::differential_test {
namespace {

using eval::testing::EvalGraph;
using eval::testing::parse_expr;
using eval::testing::same_value;

// Operands are pasted in as bare text, so those without parentheses may regroup: 'i - 8' before '*
// 0' parses as i - (8 * 0). That is harmless here, since both roads get the same parsed
// expression. The largest 64-bit integer and 0.0 / 0.0 bring in integer overflow and NaN.
constexpr const char* kOperands[] = {"i",
                                     "f",
                                     "s",
                                     "t",
                                     "nul",
                                     "l",
                                     "mp",
                                     "d",
                                     "a",
                                     "a.age",
                                     "a.name",
                                     "b.kind",
                                     "c.age",
                                     "k.since",
                                     "an.age",
                                     "$p",
                                     "$ls",
                                     "0",
                                     "i - 8",
                                     "([1, null])",
                                     "([])",
                                     "null",
                                     "9223372036854775807",
                                     "(0.0 / 0.0)"};

constexpr const char* kBinary[] = {"+", "-",  "*",   "/",  "%",  "=",           "<>",        "<",       "<=",
                                   ">", ">=", "AND", "OR", "IN", "STARTS WITH", "ENDS WITH", "CONTAINS"};

// Compares one expression both ways; false when it does not compile.
bool check(const EvalGraph& g, const std::string& text) {
  // Both roads share this one parsed expression and its layout, so a difference can only come from
  // how they run it.
  const ast::Expr expr = parse_expr(text);
  const frame::FrameLayout layout = g.layout_for(expr);
  const std::optional<Program> program = compile(expr, layout);
  // Nothing has been compared at this point; the caller decides whether a refused text counts as a
  // failure.
  if (!program) return false;
  const frame::Frame row = g.row_for(layout);
  // The runs below are handed no context, so the query's parameters and budget reach them through
  // this scope; it must be open before the first run.
  frame::QueryContextScope scope(g.context);
  const QueryExpected<CypherValue> compiled = run_program(*program, row, g.store);
  const QueryExpected<std::optional<bool>> truth = run_predicate_3v(*program, row, g.store);
  const QueryExpected<CypherValue> walked = eval::eval_expr(expr, row, g.store, layout);
  // One road gave a value and the other an error. The failure is recorded here, while true is
  // still returned because the text did compile.
  if (compiled.has_value() != walked.has_value()) {
    ADD_FAILURE() << text << ": compiled " << (compiled ? compiled->fmt_debug() : compiled.error().message())
                  << ", evaluated " << (walked ? walked->fmt_debug() : walked.error().message());
    return true;
  }
  if (!walked) {
    EXPECT_EQ(compiled.error().kind(), walked.error().kind())
        << text << ": " << compiled.error().message() << " / " << walked.error().message();
    // The predicate entry point must fail as well; an error may not turn into false or unknown.
    EXPECT_FALSE(truth) << text;
    return true;
  }
  EXPECT_TRUE(same_value(*compiled, *walked))
      << text << ": compiled " << compiled->fmt_debug() << ", evaluated " << walked->fmt_debug();
  // The first operand guards the second: a failed predicate run is reported without being
  // dereferenced. The three-valued truth is compared with the truth of the evaluator's value, so
  // values that are not booleans are covered too.
  EXPECT_TRUE(truth && *truth == eval::truth_of(*walked)) << text;
  return true;
}

TEST(CompiledAgainstEvaluated, EveryOperatorOverEveryKindOfOperand) {
  EvalGraph g;
  size_t compiled = 0;
  // 24 operands on each side of 17 operators make 9792 texts, and the five one-operand forms add
  // 120.
  for (const char* l : kOperands) {
    for (const char* op : kBinary)
      for (const char* r : kOperands) compiled += check(g, std::string(l) + " " + op + " " + r);
    for (const char* form : {"NOT {}", "-{}", "{} IS NULL", "{} IS NOT NULL", "NOT {} IN ['a', 'hello']"}) {
      std::string text = form;
      // Replaces the two characters of the placeholder, which occurs once in each form.
      text.replace(text.find("{}"), 2, l);
      compiled += check(g, text);
    }
  }
  // Every text but those over a whole node's property map compiles.
  EXPECT_GT(compiled, std::size(kOperands) * std::size(kOperands) * std::size(kBinary) * 9 / 10);
}

// Connectives, nesting and short circuits, where the evaluator and the
// jumps must agree on what is skipped and on the value left behind.
TEST(CompiledAgainstEvaluated, NestedPredicates) {
  EvalGraph g;
  // With this node gone, reading c.name is an error, which shows whether a right side was skipped.
  // 'a.age > 40 AND c.name = 'x'' is decided by its false left side and must not fail, while
  // 'c.name = 'x' OR true' reads the deleted node first and must fail on both roads.
  ASSERT_TRUE(g.store.delete_node(g.carl));
  for (const char* text : {
           "(s OR false) = true",
           "(a.name OR 1 / 0) = 'alice'",
           "(i AND s) = true",
           "NOT (nul OR s)",
           "a.age > 20 AND (b.age < 50 OR c.name = 'x')",
           "a.age > 40 AND c.name = 'x'",
           "a.age < 40 OR c.name = 'x'",
           "c.name = 'x' OR true",
           "(nul AND false) IS NULL",
           "(nul OR true) AND NOT (nul AND true) IS NOT NULL",
           "a.age + b.age * 2 - i % 4 = 105",
           "$p IN [1, 2, 3] AND $q IN ['x'] AND NOT $q IN ['y']",
           "a.name STARTS WITH 'al' AND a.name ENDS WITH 'ce' AND a.name CONTAINS 'lic'",
           "l + [4] = [1, 2, 3, 4]",
           "k.since - 2000 >= 20 OR k.since IS NULL",
           "NOT a.kind IN ['b'] AND NOT b.kind IN ['a']",
           "1 IN s OR true",
           // As deep as the fixed stack allows.
           "a.age = 1 OR (a.age = 2 OR (a.age = 3 OR (a.age = 4 OR (a.age = 5 OR (a.age = 6 OR a.age = "
           "30)))))",
           "c.age = 1 OR (c.age = 2 OR (c.age = 3 OR (c.age = 4 OR (c.age = 5 OR (c.age = 6 OR c.age = "
           "30)))))",
       }) {
    // Here a refused text is a failure, since it would otherwise go uncompared.
    EXPECT_TRUE(check(g, text)) << text << " does not compile";
  }
}

// `first` then `terms` - 1 more of `term`, joined by " + ".
std::string run_of(std::string_view first, std::string_view term, int terms) {
  // With 4 terms the loop runs three times and gives first + term + term + term; with 1 it gives
  // `first` alone. The + groups to the left, so even 300 terms fit the fixed stack.
  std::string out(first);
  for (int i = 1; i < terms; ++i) out.append(" + ").append(term);
  return out;
}

// Concatenations check the query's memory budget before they build, on
// both roads: past it each ends with the memory error, short and long runs
// of strings and lists alike; within it they build the same values.
TEST(CompiledAgainstEvaluated, ConcatenationsAnswerToTheBudget) {
  EvalGraph g;
  ValueMap params = g.context->params();
  // Four copies make 1,200,000 characters, more than the small budget of 1,048,576 bytes used
  // below.
  params.emplace("big", CypherValue(std::string(300'000, 'x')));
  // Four copies make 160,000 integers, at least 1,280,000 bytes at eight bytes each, so the
  // shortest list run is over the small budget too.
  params.emplace("bl", CypherValue(CypherList(40'000, CypherValue(int64_t{7}))));
  const auto run_under = [&](uint64_t budget, const std::string& text) -> QueryExpected<CypherValue> {
    // The context must be replaced before check is called, because check opens its scope on
    // g.context. A new one for each text also gives each its own budget.
    g.context = std::make_shared<frame::QueryContext>(params, std::nullopt, budget);
    const ast::Expr expr = parse_expr(text);
    const frame::FrameLayout layout = g.layout_for(expr);
    const std::optional<Program> program = compile(expr, layout);
    // A Runtime error satisfies neither loop below: the first wants the Memory kind, the second a
    // value.
    if (!program) return std::unexpected(QueryError(QueryError::Runtime{"does not compile"}));
    EXPECT_TRUE(check(g, text));
    const frame::Frame row = g.row_for(layout);
    frame::QueryContextScope scope(g.context);
    // check only reports whether the text compiled, so the program is run once more to hand the
    // result to the caller.
    return run_program(*program, row, g.store);
  };
  // The last two texts put the concatenation under a predicate: the memory error has to come
  // through it, even where the first characters alone would settle the answer.
  for (const std::string& text : {
           run_of("$big", "$big", 4),
           run_of("$big", "$big", 20),
           run_of("$bl", "$bl", 4),
           run_of("$bl", "$bl", 40),
           run_of("[1]", "$bl", 40),
           run_of("'a'", "$big", 30) + " STARTS WITH 'ax'",
           run_of("$bl", "$bl", 30) + " = []",
       }) {
    const QueryExpected<CypherValue> refused = run_under(uint64_t{1} << 20, text);
    // The test must stop here when a value came back, because error() may only be read on a failed
    // result.
    ASSERT_FALSE(refused.has_value()) << text.substr(0, 80);
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << text.substr(0, 80);
  }
  // Besides long runs of one kind, these texts start from a single value or end in null, a number
  // or a string, so the kind of the operands changes along the run.
  for (const std::string& text : {
           run_of("$big", "$big", 20),
           run_of("$bl", "$bl", 40),
           run_of("[1]", "$bl", 40),
           run_of("[1]", "[2, null]", 300),
           run_of("l", "l", 300),
           run_of("l", "['x']", 300) + " + null",
           run_of("l", "l", 20) + " + $ls + 1 + s",
           run_of("([] + [1])", "i", 300) + " = []",
           run_of("s", "s", 300),
           run_of("1", "l", 300),
       }) {
    // The budget is now 268,435,456 bytes; the longest string here takes 6,000,000.
    const QueryExpected<CypherValue> built = run_under(uint64_t{256} << 20, text);
    EXPECT_TRUE(built.has_value()) << text.substr(0, 80) << ": " << built.error().message();
  }
}

}  // namespace
}  // namespace cypher::eval::bytecode::tests::differential_test
