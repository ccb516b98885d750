/*
 * Pins the values and errors that eval_expr gives for expression texts. Each test builds an
 * EvalGraph; in the table tests a text is parsed as a RETURN item, evaluated against the fixture's
 * row and compared by kind and debug text. The two table helpers record a bad case and carry on,
 * so one run shows the other failures of the table too. Tests that need a different row, layout or
 * graph view bypass EvalGraph::eval and call eval_expr themselves.
 */
#include "cypher/eval/eval_expr.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/graph/tests/read_view.h"
#include "cypher/eval/tests/eval_fixture.h"

namespace cypher::eval::tests::eval_expr_test {
namespace {

using namespace value_builders;
using testing::EvalGraph;
using testing::same_value;

// The wanted value is compared with same_value, so its kind counts: 3.0 does not pass for 3, nor
// 0.0 for -0.0. A nullptr in a case stands for null.
struct ValueCase {
  const char* text;
  CypherValue want;
};

// Kind and text are checked separately because they need not agree in wording: a division by zero
// has the kind Arithmetic, yet its text begins with "type error: ".
struct ErrorCase {
  const char* text;
  QueryError::Kind kind;
  const char* message;  // the display text, or its beginning
};

void expect_values(const EvalGraph& g, std::initializer_list<ValueCase> cases) {
  for (const ValueCase& c : cases) {
    // A new row and layout are built for each text, so no case sees a variable bound by an earlier
    // one.
    auto got = g.eval(c.text);
    if (!got) {
      ADD_FAILURE() << c.text << " failed: " << got.error().message();
      // There is no value to compare after a failure, and ADD_FAILURE does not leave the function
      // by itself.
      continue;
    }
    EXPECT_TRUE(same_value(*got, c.want))
        << c.text << " gave " << got->fmt_debug() << ", want " << c.want.fmt_debug();
  }
}

void expect_errors(const EvalGraph& g, std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    auto got = g.eval(c.text);
    if (got) {
      ADD_FAILURE() << c.text << " gave " << got->fmt_debug() << ", want an error";
      // The checks below read error(), which is not allowed on a result that holds a value.
      continue;
    }
    EXPECT_EQ(got.error().kind(), c.kind) << c.text << ": " << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.text << ": " << got.error().message();
  }
}

// Integer arithmetic wraps: 9223372036854775807 + 1 lands here, and negating this value gives it
// back, since it has no positive counterpart in 64 bits.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An unknown name or parameter is null, not an error. Operands of other kinds count by truthiness,
// so 1 AND 'x' is true and NOT 5 is false. The 1/0 cases show that false AND and true OR settle
// the answer without evaluating the right side. A comparison chain answers as pairs joined by AND:
// 3 < 1 < null is false AND null, hence false, while 1 < null < 0 is null. Of two equal map keys
// the later wins, so {b: 1, a: 2, b: 3} keeps b = 3.
TEST(EvalExpr, NamesLiteralsAndLogic) {
  EvalGraph g;
  expect_values(g, {
                       {"nope", nullptr},
                       {"$absent", nullptr},
                       {"$p + 1", 2},
                       {"i", 7},
                       {"l", L({1, 2, 3})},
                       {"1 AND 'x'", true},
                       {"NOT 5", false},
                       {"NOT null", nullptr},
                       {"null OR 1", true},
                       {"null AND true", nullptr},
                       {"null AND false", false},
                       {"false OR null", nullptr},
                       {"false AND (1/0 = 1)", false},
                       {"true OR (1/0 = 1)", true},
                       {"true XOR 'x'", false},
                       {"null XOR true", nullptr},
                       {"1 < 2 < 3", true},
                       {"1 < null < 0", nullptr},
                       {"3 < 1 < null", false},
                       {"1 < 2 > 1 <> 5", true},
                       {"-(-9223372036854775807 - 1)", kMin},
                       {"-0.0", -0.0},
                       {"-nul", nullptr},
                       {"nul IS NULL", true},
                       {"i IS NOT NULL", true},
                       {"{b: 1, a: 2, b: 3}", M({{"a", 2}, {"b", 3}})},
                       {"[i, s, nul]", L({7, "hello", nullptr})},
                       {"l + 4", L({1, 2, 3, 4})},
                       {"9223372036854775807 + 1", kMin},
                   });
}

// A negative index counts from the end: -1 in a list of three is position 2, and -4 is outside,
// which gives null. Slice bounds are clamped instead: [-2..] starts at 3 - 2 = 1 and gives [2, 3],
// while [..-5] ends before the start and gives []. A null bound makes the slice null, but a bound
// of another kind, such as 'a', is treated as if it were absent.
TEST(EvalExpr, IndexingSlicingAndMembership) {
  EvalGraph g;
  // IN is null only where the answer is open: 1 IN [null, 2] may or may not match the null, 2 IN
  // [null, 2] has a certain match, and null IN [] has nothing to compare with, so it is false.
  expect_values(g, {
                       {"[1,2,3][-1]", 3},
                       {"[1,2,3][3]", nullptr},
                       {"[1,2,3][-4]", nullptr},
                       {"[1,2,3][-9223372036854775807 - 1]", nullptr},
                       {"[1,2,3][null]", nullptr},
                       {"null[0]", nullptr},
                       {"{a: 1}['a']", 1},
                       {"mp['y']", "z"},
                       {"a['name']", "alice"},
                       {"k['since']", 2020},
                       {"a[null]", nullptr},
                       {"d['year']", 2024},
                       {"null['a']", nullptr},
                       {"[1,2,3,4][1..3]", L({2, 3})},
                       {"[1,2,3][-2..]", L({2, 3})},
                       {"[1,2,3][2..1]", L({})},
                       {"[1,2,3][..null]", nullptr},
                       {"[1,2,3]['a'..]", L({1, 2, 3})},
                       {"[1,2,3][..-5]", L({})},
                       {"[1,2,3][5..]", L({})},
                       {"[1,2,3][(-9223372036854775807 - 1) .. 9223372036854775807]", L({1, 2, 3})},
                       {"null[1..]", nullptr},
                       {"null IN []", false},
                       {"1 IN [null, 2]", nullptr},
                       {"2 IN [null, 2]", true},
                       {"1 IN null", nullptr},
                       {"null IN [1]", nullptr},
                       {"[1] IN [[1], 2]", true},
                   });
  // Both 'a' and 1.5 are refused as list indexes, but with different texts, so each has its own
  // case. Unlike a slice bound, an index of the wrong kind is an error. Strings cannot be indexed
  // at all, and a node takes a property name but no number.
  expect_errors(
      g,
      {
          {"[1,2,3]['a']", QueryError::Kind::Type, "type error: list indexing requires an integer"},
          {"[1,2,3][1.5]", QueryError::Kind::Type, "type error: list indexing type error"},
          {"1[0]", QueryError::Kind::Type, "type error: list indexing type error"},
          {"a[1]", QueryError::Kind::Type, "type error: list indexing type error"},
          {"'abc'[0]", QueryError::Kind::Type, "type error: list indexing type error"},
          {"i[1..]", QueryError::Kind::Type, "type error: slice requires a list"},
          {"1 IN 1", QueryError::Kind::Type, "type error: IN requires a list on the right side, got INTEGER"},
      });
}

// A property of a map a variable holds is read in place; it answers what
// the same property of the map as an evaluated value answers (the variable
// wrapped so that the read-in-place does not apply), for keys present,
// missing and differently cased, and for variables holding other kinds.
TEST(EvalExpr, PropertiesOfAHeldMapAnswerAsOfTheMapValue) {
  EvalGraph g;
  const char* const cases[] = {"mp.x",   "mp.y", "mp.z",  "mp.X",     "mp.``",  "an.name", "an.missing",
                               "d.year", "s.x",  "nul.x", "ke.since", "a.name", "k.since", "l.x"};
  for (const char* text : cases) {
    const std::string property = std::string(text).substr(std::string(text).find('.'));
    const std::string variable = std::string(text).substr(0, std::string(text).find('.'));
    // For "ke.since" the variable is "ke" and the property ".since", which gives "[ke][0].since":
    // the list and index make the map or entity an evaluated value before the property is read.
    const std::string general = "[" + variable + "][0]" + property;
    auto in_place = g.eval(text);
    auto evaluated = g.eval(general);
    // Both forms must succeed or both must fail; the test stops on a mismatch because the branches
    // below read the same side of both results.
    ASSERT_EQ(in_place.has_value(), evaluated.has_value()) << text;
    if (in_place)
      EXPECT_TRUE(same_value(*in_place, *evaluated)) << text << ": " << in_place->fmt_debug();
    else
      EXPECT_EQ(in_place.error().message(), evaluated.error().message()) << text;
  }
  // Fixed answers as well, since the loop would also pass if both forms were wrong in the same
  // way.
  EXPECT_TRUE(same_value(g.eval("mp.y").value(), CypherValue("z")));
  EXPECT_TRUE(g.eval("mp.z").value().is_null());
}

// In a CASE with an operand, null matches null and 1 matches 1.0, but NaN from 0.0 / 0.0 does not
// match itself and falls to ELSE. The 1/0 in branches not taken shows that they are not evaluated.
// A non-string operand makes STARTS WITH and =~ null instead of failing. A regex has to cover the
// whole string: 'ell' does not match 'hello', and 'x|hel' fails because neither alternative
// reaches the end.
TEST(EvalExpr, CaseAndStringOperators) {
  EvalGraph g;
  expect_values(g, {
                       {"CASE null WHEN null THEN 1 ELSE 2 END", 1},
                       {"CASE 1 WHEN 1.0 THEN 'one' END", "one"},
                       {"CASE 0.0 / 0.0 WHEN 0.0 / 0.0 THEN 1 ELSE 2 END", 2},
                       {"CASE WHEN 'x' THEN 1 END", 1},
                       {"CASE WHEN null THEN 1 END", nullptr},
                       {"CASE WHEN false THEN 1 WHEN true THEN 2 ELSE 1/0 END", 2},
                       {"CASE i WHEN 1 THEN 1/0 ELSE 3 END", 3},
                       {"'abc' STARTS WITH 1", nullptr},
                       {"1 =~ 'x'", nullptr},
                       {"s STARTS WITH 'he'", true},
                       {"s ENDS WITH 'lo'", true},
                       {"s CONTAINS ''", true},
                       {"s CONTAINS 'x'", false},
                       {"s =~ 'h.*o'", true},
                       {"s =~ 'ell'", false},
                       {"s =~ '.*ell.*'", true},
                       {"s =~ 'hello|x'", true},
                       {"s =~ 'x|hel'", false},
                       {"s =~ nul", nullptr},
                   });
  // Negation fails by kind, whereas -nul gives null in the first test. A regex that does not
  // compile is an Argument error, and only the beginning of its text is pinned.
  expect_errors(g, {
                       {"-'a'", QueryError::Kind::Type, "type error: cannot negate STRING"},
                       {"-l", QueryError::Kind::Type, "type error: cannot negate LIST"},
                       {"1 / 0", QueryError::Kind::Arithmetic, "type error: division by zero"},
                       {"s =~ '('", QueryError::Kind::Argument, "type error: invalid regex: "},
                   });
}

// A null predicate leaves a quantifier null unless other elements settle it: single over [1, null]
// could still have a second match, while [1, 1, null] already has two and is false. Settling also
// stops the scan: any over [1, 0] finds 1 / 1 > 0 and does not reach the division by zero. Over an
// empty list all and none are true, any and single false.
TEST(EvalExpr, ComprehensionsQuantifiersAndReduce) {
  EvalGraph g;
  // Inner expressions see the enclosing variables: for x = 2 the nested comprehension gives [1],
  // so 2 is kept, and for x = 1 it gives [], so 1 is dropped. In the reduce cases the accumulator
  // s hides the row's s = 'hello'.
  expect_values(g, {
                       {"[x IN [1, 2, 3] WHERE x > 1 | x * 10]", L({20, 30})},
                       {"[x IN l WHERE x <> 2]", L({1, 3})},
                       {"[x IN l | x + i]", L({8, 9, 10})},
                       {"[x IN [1, null, 'a'] WHERE x]", L({1, "a"})},
                       {"[x IN [1, 2] WHERE size([y IN l WHERE y < x]) > 0]", L({2})},
                       {"[x IN null | x]", nullptr},
                       {"[x IN [] | x]", L({})},
                       {"all(x IN [] WHERE x > 0)", true},
                       {"any(x IN [] WHERE x > 0)", false},
                       {"none(x IN [] WHERE x > 0)", true},
                       {"single(x IN [] WHERE x > 0)", false},
                       {"single(x IN [1, null] WHERE x = 1)", nullptr},
                       {"single(x IN [1, 1, null] WHERE x = 1)", false},
                       {"single(x IN [1, 2] WHERE x = 1)", true},
                       {"any(x IN [null, 1] WHERE x = 1)", true},
                       {"none(x IN [null] WHERE x = 1)", nullptr},
                       {"all(x IN [1, null] WHERE x > 0)", nullptr},
                       {"all(x IN [0, null] WHERE x > 0)", false},
                       {"any(x IN [1, 0] WHERE 1 / x > 0)", true},
                       {"all(x IN null WHERE x)", nullptr},
                       {"any(x IN [1, 2] WHERE x = size(s) - 3)", true},
                       {"reduce(s = 0, x IN null | s + x)", nullptr},
                       {"reduce(s = 0, x IN [] | s + x)", 0},
                       {"reduce(s = 0, x IN [1, 2, 3] | s + x)", 6},
                       {"reduce(s = '', x IN ['a', 'b'] | s + x)", "ab"},
                       {"reduce(s = 1, x IN [2, 3] | s * x)", 6},
                       {"reduce(acc = [], x IN l | acc + [x * 2])", L({2, 4, 6})},
                       {"reduce(s = 0.0, x IN [1, 2] | s + x)", 3.0},
                   });
  // A null source gives null in the table above; a source that is neither null nor a list is an
  // error, worded differently by each construct. Division by zero also has two texts: "/ by zero"
  // from a WHERE filter and "division by zero" from a reduce body.
  expect_errors(
      g,
      {
          {"[x IN 1 | x]", QueryError::Kind::Type,
           "type error: list comprehension requires a list, got INTEGER"},
          {"all(x IN 1 WHERE x)", QueryError::Kind::Type,
           "type error: quantifier expects a list, got INTEGER"},
          {"reduce(s = 0, x IN 1 | s)", QueryError::Kind::Type,
           "type error: reduce requires a list, got INTEGER"},
          {"reduce(s = 0, x IN [1, 'a'] | s + x)", QueryError::Kind::Type,
           "type error: cannot add INTEGER and STRING"},
          // A compiled filter keeps the interpreter's texts.
          {"[x IN [0] WHERE 1 / x > 0]", QueryError::Kind::Arithmetic, "type error: / by zero"},
          {"[x IN [0] WHERE 1 / x > 0 | x]", QueryError::Kind::Arithmetic, "type error: / by zero"},
          {"reduce(s = 0, x IN [0] | s / x)", QueryError::Kind::Arithmetic, "type error: division by zero"},
      });
}

// Many cases come in pairs, a with an and k with ke, because a reference and a full value must
// answer alike. Reading a property of a string, list or null gives null. A projection keeps each
// key asked for, with null where there is no value, so even nul{.a} is a map. A chain of labels
// needs them all. A label test on null is null but on an integer false, and __has_label(a, s)
// looks for the label 'hello', which alice lacks.
TEST(EvalExpr, EntitiesPropertiesAndProjections) {
  EvalGraph g;
  expect_values(g, {
                       {"a.name", "alice"},
                       {"a.missing", nullptr},
                       {"c.name", nullptr},
                       {"k.since", 2020},
                       {"an.age", 30},
                       {"ke.since", 2020},
                       {"mp.y", "z"},
                       {"mp.nothing", nullptr},
                       {"d.year", 2024},
                       {"s.x", nullptr},
                       {"nul.x", nullptr},
                       {"l.x", nullptr},
                       {"nul{.a}", M({{"a", nullptr}})},
                       {"mp{.y}", M({{"y", "z"}})},
                       {"a{.name, .age, .none}", M({{"age", 30}, {"name", "alice"}, {"none", nullptr}})},
                       {"k{.since}", M({{"since", 2020}})},
                       {"an{.kind}", M({{"kind", "a"}})},
                       {"i{.x}", M({{"x", nullptr}})},
                       {"id(a)", static_cast<int64_t>(g.alice.value)},
                       {"id(k)", static_cast<int64_t>(g.knows.value)},
                       {"id(an)", static_cast<int64_t>(g.alice.value)},
                       {"type(k)", "KNOWS"},
                       {"type(ke)", "KNOWS"},
                       {"id(startnode(k))", static_cast<int64_t>(g.alice.value)},
                       {"id(endnode(ke))", static_cast<int64_t>(g.bob.value)},
                       {"labels(a)", L({"Person", "Admin"})},
                       {"labels(c)", L({})},
                       {"size(l)", 3},
                       {"toupper(s)", "HELLO"},
                       {"coalesce(nul, $q)", "x"},
                       {"a:Admin", true},
                       {"b:Admin", false},
                       {"a:Person:Admin", true},
                       {"an:Admin", true},
                       {"cn:Person", false},
                       {"k:KNOWS", true},
                       {"ke:KNOWS", true},
                       {"k:LIKES", false},
                       {"nul:Person", nullptr},
                       {"i:Person", false},
                       {"__has_label(a, s)", false},
                   });
  // An unknown function name gets through the parser and is refused at evaluation, with the kind
  // EntityNotFound.
  expect_errors(
      g,
      {
          {"__has_label(a)", QueryError::Kind::Type, "type error: __has_label() expected 2 arguments, got 1"},
          {"frobnicate(1)", QueryError::Kind::EntityNotFound, "semantic error: unknown function: frobnicate"},
      });
}

// A store hands out only ids it interned; one that reads a label or type id
// never issued (a damaged store) fails the label test and type() with an
// internal error instead of aborting or naming another entry.
class UnknownLabelView final : public core::graph::testing_support::StoreView<UnknownLabelView> {
 public:
  using StoreView::StoreView;
  // Answers for any id, whether or not the store has the node, with 9999 as its label id. The
  // record is a local, so it is moved into the returned ref; a ref that merely pointed at it would
  // dangle.
  core::StorageResult<core::graph::NodeRecordRef> get_node(core::NodeId id) const override {
    core::graph::NodeRecord record{id, {9999}, {}};
    return core::graph::NodeRecordRef::owned(std::move(record));
  }
};

TEST(EvalExpr, UnknownInternedIdsFailTheQuery) {
  EvalGraph g;
  const UnknownLabelView view(g.store);
  frame::FrameLayout layout;
  // The order of the declarations matters: n takes slot 0 and r slot 1, the cells filled below.
  layout.declare("n", 0);
  layout.declare("r", 0);
  frame::Frame row = frame::take_row_sized(layout.width());
  row[0] = frame::FrameValue::from_value(CypherValue(g.alice));
  // A relationship reference carries its type id itself, so the bad id is planted here, while the
  // node's bad label comes from the view's get_node.
  row[1] = frame::FrameValue::from_value(
      CypherValue(CypherEdgeRef{g.knows, core::EdgeTypeId{9999}, g.alice, g.bob}));
  // These calls bypass EvalGraph::eval, which otherwise opens this scope; it stays open for both
  // loops.
  frame::QueryContextScope scope(g.context);
  for (const char* text : {"n:Person", "r:KNOWS", "__has_label(r, 'KNOWS')", "type(r)"}) {
    const QueryExpected<CypherValue> v = eval_expr(testing::parse_expr(text), row, view, layout);
    ASSERT_FALSE(v) << text << " gave " << v->fmt_debug();
    EXPECT_EQ(v.error().kind(), QueryError::Kind::Internal) << text << ": " << v.error().message();
  }
  // __has_label with the wrong number of arguments is a type error, whatever
  // the count.
  for (const char* text : {"__has_label()", "__has_label(n)", "__has_label(n, 'A', 'B')"}) {
    // The node n still has the unknown label here, so getting Type instead of Internal shows that
    // a wrong argument count takes precedence over the bad id.
    const QueryExpected<CypherValue> v = eval_expr(testing::parse_expr(text), row, view, layout);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind(), QueryError::Kind::Type) << text << ": " << v.error().message();
  }
}

// The planner's uniqueness test over the relationships of one MATCH: k and
// ke are the same relationship, as a reference and as a value.
TEST(EvalExpr, AllDifferentRelationships) {
  EvalGraph g;
  // Lists are looked into, so k beside [ke] repeats a relationship just as [k, ke] does within one
  // list. Nulls, integers, nodes and empty lists are passed over, which leaves a single
  // relationship in the last case.
  expect_values(g, {
                       {"__all_different()", true},
                       {"__all_different(k)", true},
                       {"__all_different(k, ke)", false},
                       {"__all_different(k, [ke])", false},
                       {"__all_different([k, ke])", false},
                       {"__all_different([k], nul, i, a, [])", true},
                   });
}

// A node deleted after the row was built: its reference fails property
// reads, its projection gives nulls, and a full value projects what it
// carries.
TEST(EvalExpr, DeletedEntities) {
  EvalGraph g;
  // The fixture made cn a full value before this deletion, so c and cn now differ only in what
  // they carry; neither ever had a name.
  ASSERT_TRUE(g.store.delete_node(g.carl));
  expect_values(g, {
                       {"c{.name}", M({{"name", nullptr}})},
                       {"cn{.name}", M({{"name", nullptr}})},
                       {"id(c)", static_cast<int64_t>(g.carl.value)},
                       {"c:Person", nullptr},
                   });
  // Being a full value does not help cn here: its property read and labels() fail as they do for
  // c, although the projections and id(c) above still answer.
  expect_errors(g,
                {
                    {"c.name", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
                    {"cn.name", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
                    {"c['name']", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
                    {"labels(c)", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
                    {"labels(cn)", QueryError::Kind::EntityNotFound, "semantic error: deleted entity access"},
                });
}

// The evaluator never changes the caller's row, and a scratch row is made
// wide enough for the layout even when the caller's row is shorter.
TEST(EvalExpr, CallersRowIsUnchangedAndShortRowsAreNull) {
  EvalGraph g;
  // The loop variable has the same name as the row's i = 7. The [i] after the comprehension must
  // see 7 again, which gives [2, 4, 6] + [7].
  const ast::Expr expr = testing::parse_expr("[i IN l | i * 2] + [i]");
  const frame::FrameLayout layout = g.layout_for(expr);
  const frame::Frame row = g.row_for(layout);
  auto v = eval_expr(expr, row, g.store, layout);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(same_value(*v, L({2, 4, 6, 7})));
  // Still 7, not 3, the last value the loop gave to its own i.
  EXPECT_EQ(row[*layout.slot_of("i")].as_int(), 7);

  const ast::Expr comprehension = testing::parse_expr("[x IN [1, 2] | [x, i]]");
  const frame::FrameLayout wide = g.layout_for(comprehension);
  // An empty row under a layout that names both i and x: i has no cell and reads as null, while x
  // is still bound on each round, giving [[1, null], [2, null]].
  frame::Frame short_row;
  auto w = eval_expr(comprehension, short_row, g.store, wide);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(same_value(*w, L({L({1, nullptr}), L({2, nullptr})})));
}

// A layout must be extended by the variables an expression binds before eval_expr gets it, as
// layout_for does. Here the plain fixture layout is passed, so the loop has nowhere to put x and
// the result is an Internal error.
TEST(EvalExpr, MissingSlotsAreErrorsNotAborts) {
  EvalGraph g;
  const ast::Expr expr = testing::parse_expr("[x IN [1] | x]");
  frame::Frame row;
  auto v = eval_expr(expr, row, g.store, g.layout);  // the layout lacks x
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), QueryError::Kind::Internal);
}

// Trees deeper than the evaluator's bound fail cleanly; values nested far
// deeper than any tree are copied, compared, printed and released without
// recursion.
TEST(EvalExpr, DeepExpressionTrees) {
  EvalGraph g;
  ast::Expr deep = ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::Bool{true}}};
  // Builds the tree from the inside out without the parser, so the evaluator's own bound is what
  // is tested. An even number of NOTs over true would evaluate to true, so the error can only come
  // from the depth.
  for (size_t i = 0; i < 4 * kMaxEvalDepth; ++i)
    deep = ast::Expr::UnaryOp{ast::UnaryOperator::Not, ast::Box<ast::Expr>(std::move(deep))};
  frame::Frame row;
  auto too_deep = eval_expr(deep, row, g.store, g.layout);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind(), QueryError::Kind::Runtime);
}

TEST(EvalExpr, DeepRuntimeValues) {
  EvalGraph g;
  // reduce nests a list one level per element.
  auto built = g.eval("reduce(acc = [], x IN range(1, 1000) | [acc])");
  ASSERT_TRUE(built) << built.error().message();
  // The comparison goes through the debug text, so this prints both values at full depth.
  EXPECT_TRUE(same_value(*built, nested_lists(1000)));
  // Guards the comparison above: a printer that cut deep values short could make two different
  // values look the same.
  EXPECT_GT(built->fmt_debug().size(), 1000u);

  ValueMap params;
  // Parameters bring the depth in as finished values, so the expressions below stay shallow and
  // only the handling of values is put to the test.
  params.emplace("deep", nested_lists(100'000));
  // One level deeper, so the two differ only at the innermost list and a comparison has to go all
  // the way down to tell them apart. There [] meets a list of one element and sorts before it.
  params.emplace("deeper", nested_lists(100'001));
  EvalGraph h;
  // Replaces the fixture's parameters, so $p, $q and $ls are gone from h. It has to happen before
  // the evaluations, because eval opens its scope on the context held at that moment.
  h.context = std::make_shared<frame::QueryContext>(std::move(params));
  // The last case wraps the deep value in new lists; its size is 1 because the source list has one
  // element, however deep that element is.
  expect_values(h, {
                       {"$deep = $deep", true},
                       {"$deep = $deeper", false},
                       {"$deep < $deeper", true},
                       {"$deep IN [1, $deep]", true},
                       {"size([x IN [$deep] | [x]])", 1},
                   });
}

}  // namespace
}  // namespace cypher::eval::tests::eval_expr_test
