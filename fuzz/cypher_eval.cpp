// Random expression trees evaluated against a small graph: every kind the
// evaluator walks but subqueries, over operands of every kind (entity
// references and full values, a deleted node, numbers at their limits,
// malformed text, regular expressions that do not compile), nested up to
// twelve levels. Beyond not crashing:
//  - no Internal error: every failure is one a query may meet;
//  - a tree that compiles to bytecode gives the same value (or an error of
//    the same kind) through the interpreter as through the evaluator.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/store.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/query_context.h"
#include "cypher/stored_values/stored_values.h"

namespace {

using cypher::CypherValue;
using cypher::ast::Box;
using cypher::ast::Expr;
using cypher::ast::LiteralValue;

// tree() gives its root depth 0 and each child one more, and turns to leaves when the depth
// reaches this number, so recursion stays bounded however long the input is.
constexpr int kMaxDepth = 12;

// The first twelve names pair by position with the values World builds: "a" is alice, "gone" the
// deleted node, "nul" the null. A name added in the middle needs its value at the same place
// there. World does not declare the last two: "x" is what comprehensions, quantifiers and reduce
// bind, and "nope" is bound by nothing.
constexpr std::array<std::string_view, 14> kVariables = {"a", "b", "gone", "k", "an",  "i", "f",
                                                         "s", "l", "mp",   "d", "nul", "x", "nope"};
// "kind" is a string on alice and an integer on bob, "since" is on the edge, and "x" and "y" are
// keys of the map `mp`, so one pick can meet a hit, a miss or another type, depending on the base.
constexpr std::array<std::string_view, 8> kKeys = {"name", "age", "kind", "since",
                                                   "year", "x",   "y",    "missing"};
// "(" is an unclosed group as a regular expression. In "\xC3\x28" the first byte opens a two-byte
// UTF-8 sequence that the second cannot continue.
constexpr std::array<std::string_view, 9> kStrings = {
    "", "a", "alice", "KNOWS", "Person", "h.*o", "(", "\xC3\x28", "__cypher_date:2024-01-01"};
// The smallest integer has no positive counterpart in 64 bits, so negating it, taking its abs or
// dividing it by -1 overflows.
constexpr std::array<int64_t, 8> kIntegers = {
    0, 1, -1, 2, 30, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 2020};
constexpr std::array<double, 6> kFloats = {
    0.0,   -0.0, 2.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -1e300};
// Functions whose results stay small; range and friends could build lists
// as large as the memory budget.
constexpr std::array<std::string_view, 22> kFunctions = {"size",       "tostring",
                                                         "tointeger",  "tofloat",
                                                         "toupper",    "coalesce",
                                                         "head",       "last",
                                                         "keys",       "labels",
                                                         "type",       "id",
                                                         "startnode",  "endnode",
                                                         "properties", "abs",
                                                         "substring",  "reverse",
                                                         "tail",       "exists",
                                                         "frobnicate", cypher::ast::kHasLabel};

// A cursor over the fuzz input. Reading past the end gives zeros instead of failing, so the
// generators need no error path, and tree() asks done() to stop branching once the bytes run out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool done() const { return at_ >= size_; }
  template <typename T, size_t N>
  const T& pick(const std::array<T, N>& from) {
    // One byte makes the choice, so a table may have at most 256 entries before some can never be
    // picked.
    return from[byte() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

Expr literal(Input& in) {
  switch (in.byte() % 5) {
    case 0:
      return Expr::Literal{LiteralValue{LiteralValue::Null{}}};
    case 1:
      return Expr::Literal{LiteralValue{LiteralValue::Bool{in.byte() % 2 == 0}}};
    case 2:
      return Expr::Literal{LiteralValue{LiteralValue::Integer{in.pick(kIntegers)}}};
    case 3:
      return Expr::Literal{LiteralValue{LiteralValue::Float{in.pick(kFloats)}}};
    default:
      return Expr::Literal{LiteralValue{LiteralValue::String{std::string(in.pick(kStrings))}}};
  }
}

Expr variable(Input& in) { return Expr::Variable{std::string(in.pick(kVariables))}; }

// Declared ahead because sub() and list_of() call tree(), which calls them in turn.
Expr tree(Input& in, int depth);

// Adds the level itself: callers pass their own depth, not the child's.
Box<Expr> sub(Input& in, int depth) { return Box<Expr>(tree(in, depth + 1)); }

std::vector<Expr> list_of(Input& in, int depth) {
  std::vector<Expr> items;
  for (int n = in.byte() % 4; n > 0; --n) items.push_back(tree(in, depth + 1));
  return items;
}

// Each call reads its choices from the input as it goes, so equal bytes give equal trees, and
// reordering the reads changes the tree an existing input stands for. Empty input gives the
// variable "a": the zero byte chooses variable(), and the next zero picks the first name.
Expr tree(Input& in, int depth) {
  // Checking done() keeps the tree in proportion to the input: a node branches only if a byte is
  // left to pay for it.
  if (depth >= kMaxDepth || in.done()) return in.byte() % 2 ? literal(in) : variable(in);
  // Values 21 to 23 have no case of their own and fall to the default, which makes a leaf, so 5 of
  // the 24 outcomes end the branch here.
  switch (in.byte() % 24) {
    case 0:
      return literal(in);
    case 1:
      return variable(in);
    case 2:
      return Expr::Parameter{std::string(in.byte() % 2 ? "p" : "absent")};
    case 3:
      // Three bytes in four take a plain variable as the base, so that many lookups reach an
      // entity or a map instead of failing on some random subexpression.
      return Expr::Property{Box<Expr>(in.byte() % 4 ? variable(in) : tree(in, depth + 1)),
                            std::string(in.pick(kKeys))};
    case 4: {
      // The operator is read before both operands although it sits between them in the node. The
      // remainder keeps the cast within the values 0 to 8; it has to follow the enumeration if
      // that changes.
      auto op = static_cast<cypher::ast::BinaryOperator>(in.byte() % 9);
      Box<Expr> left = sub(in, depth);
      return Expr::BinaryOp{std::move(left), op, sub(in, depth)};
    }
    case 5: {
      auto op = static_cast<cypher::ast::UnaryOperator>(in.byte() % 2);
      return Expr::UnaryOp{op, sub(in, depth)};
    }
    case 6: {
      Expr::Comparison c{sub(in, depth), {}};
      // One to three links make a chain such as a < b < c; a byte of 5 gives 1 + 5 % 3 = 3 links.
      for (int n = 1 + in.byte() % 3; n > 0; --n)
        c.links.push_back({static_cast<cypher::ast::ComparisonOperator>(in.byte() % 6), tree(in, depth + 1)});
      return c;
    }
    case 7: {
      Expr::FunctionCall call{std::string(in.pick(kFunctions)), false, {}};
      call.args = list_of(in, depth);
      // Random arguments would seldom have the shape of a label test, so half of these calls get a
      // variable and a string instead. The arguments read before are dropped, but their bytes stay
      // consumed.
      if (call.name == cypher::ast::kHasLabel && in.byte() % 2)
        call.args = {variable(in),
                     Expr::Literal{LiteralValue{LiteralValue::String{std::string(in.pick(kStrings))}}}};
      return call;
    }
    case 8:
      return Expr::ListLiteral{list_of(in, depth)};
    case 9: {
      Expr::MapLiteral m;
      // Keys are picked independently, so a literal may hold the same key twice.
      for (int n = in.byte() % 3; n > 0; --n)
        m.entries.push_back({std::string(in.pick(kKeys)), tree(in, depth + 1)});
      return m;
    }
    case 10: {
      Expr::Case c;
      // With an operand each WHEN is compared to it; without one each WHEN is a condition. Both
      // forms and a missing ELSE are produced.
      if (in.byte() % 2) c.operand = sub(in, depth);
      for (int n = 1 + in.byte() % 2; n > 0; --n)
        c.whens.push_back({tree(in, depth + 1), tree(in, depth + 1)});
      if (in.byte() % 2) c.else_expr = sub(in, depth);
      return c;
    }
    case 11: {
      Box<Expr> element = sub(in, depth);
      return Expr::In{std::move(element), sub(in, depth)};
    }
    case 12:
      return Expr::IsNull{sub(in, depth)};
    case 13:
      return Expr::IsNotNull{sub(in, depth)};
    case 14: {
      auto op = static_cast<cypher::ast::StringOperator>(in.byte() % 4);
      Box<Expr> left = sub(in, depth);
      return Expr::StringOp{std::move(left), op, sub(in, depth)};
    }
    case 15: {
      Box<Expr> base = sub(in, depth);
      return Expr::ListIndex{std::move(base), sub(in, depth)};
    }
    case 16: {
      Expr::ListSlice s{sub(in, depth), std::nullopt, std::nullopt};
      // Each bound is left out independently, which covers all four forms: both bounds, either
      // one, or none.
      if (in.byte() % 2) s.from = sub(in, depth);
      if (in.byte() % 2) s.to = sub(in, depth);
      return s;
    }
    case 17: {
      // The bound name is "x", which variable() can pick, so the filter and the mapping can read
      // the element. Nested comprehensions bind the same name again and so exercise shadowing.
      Expr::ListComprehension c{"x", sub(in, depth), std::nullopt, std::nullopt};
      if (in.byte() % 2) c.filter = sub(in, depth);
      if (in.byte() % 2) c.map_expr = sub(in, depth);
      return c;
    }
    case 18: {
      auto kind = static_cast<cypher::ast::QuantifierKind>(in.byte() % 4);
      Box<Expr> list = sub(in, depth);
      return Expr::QuantifierExpr{kind, "x", std::move(list), sub(in, depth)};
    }
    case 19: {
      Box<Expr> initial = sub(in, depth);
      Box<Expr> list = sub(in, depth);
      return Expr::Reduce{"acc", std::move(initial), "x", std::move(list), sub(in, depth)};
    }
    case 20: {
      Expr::MapProjection m{sub(in, depth), {}};
      for (int n = in.byte() % 3; n > 0; --n) m.properties.emplace_back(in.pick(kKeys));
      return m;
    }
    default:
      return in.byte() % 2 ? literal(in) : variable(in);
  }
}

// The graph and variables that every input is evaluated against: alice, who KNOWS bob, and a node
// that is deleted before the first evaluation. The constructor fills `layout` and `cells` in step,
// one cell for each declared variable.
struct World {
  World() {
    const std::string_view person[] = {"Person"};
    alice = store
                .create_node(person, core::PropertyMap({{"name", core::PropertyValue("alice")},
                                                        {"age", core::PropertyValue(30)},
                                                        {"kind", core::PropertyValue("a")}}))
                .value();
    bob = store.create_node({}, core::PropertyMap({{"kind", core::PropertyValue(5)}})).value();
    // Given no edges, and deleted only after `values` holds its id, which leaves "gone" a
    // reference to a node that no longer exists.
    const core::NodeId gone = store.create_node(person, core::PropertyMap()).value();
    const core::EdgeId knows =
        store.create_edge(alice, bob, "KNOWS", core::PropertyMap({{"since", core::PropertyValue(2020)}}))
            .value();
    // The type name can be looked up only after create_edge has used it; the result is
    // dereferenced unchecked.
    const cypher::CypherEdgeRef ref{knows, core::EdgeTypeId{*store.interner().lookup("KNOWS")}, alice, bob};
    // In the order of kVariables. alice appears twice, as a bare reference and as a full node, so
    // both forms of one entity can meet in an expression.
    const CypherValue values[] = {
        CypherValue(alice),
        CypherValue(bob),
        CypherValue(gone),
        CypherValue(ref),
        cypher::stored_values::materialize(CypherValue(alice), store),
        CypherValue(7),
        CypherValue(2.5),
        CypherValue("hello"),
        CypherValue(cypher::CypherList{CypherValue(1), CypherValue(), CypherValue("a")}),
        CypherValue(cypher::CypherMap({{"x", CypherValue(1)}, {"y", CypherValue("z")}})),
        CypherValue(cypher::CypherDate{*cypher::CalendarDate::from_days_since_epoch(19000)}),
        CypherValue(),
    };
    (void)store.delete_node(gone);
    for (size_t i = 0; i < std::size(values); ++i) {
      layout.declare(std::string(kVariables[i]), 0);
      cells.push_back(cypher::frame::FrameValue::from_value(values[i]));
    }
    cypher::ValueMap params;
    // The only parameter given; the name "absent", which tree() also produces, has no value.
    params.emplace("p", CypherValue(1));
    context = std::make_shared<cypher::frame::QueryContext>(std::move(params));
  }
  core::graph::GraphStore store;
  core::NodeId alice, bob;
  cypher::frame::FrameLayout layout;
  std::vector<cypher::frame::FrameValue> cells;
  std::shared_ptr<const cypher::frame::QueryContext> context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and deliberately kept until the process ends. The static pointer
  // keeps it reachable, so a leak checker does not report it.
  static World* world = new World();
  Input in(data, size);
  const Expr expr = tree(in, 0);
  // A copy, because the next line adds this expression's own variables. Added to the shared
  // layout, they would pile up and make a result depend on earlier inputs.
  cypher::frame::FrameLayout layout = world->layout;
  layout.add_expr_variables(expr);
  cypher::frame::Frame row = cypher::frame::row_from_iter(world->cells);
  // Must follow add_expr_variables: the row starts with World's cells only and has to be as wide
  // as the extended layout.
  row.resize(layout.width());
  // Stands before both evaluations and lasts to the end of the function, so the evaluator and the
  // interpreter see the same parameters.
  cypher::frame::QueryContextScope scope(world->context);

  const auto walked = cypher::eval::eval_expr(expr, row, world->store, layout);
  if (!walked && walked.error().kind() == cypher::QueryError::Kind::Internal) std::abort();
  // An expression the compiler does not take gives no program, and then only the check for
  // Internal errors applies.
  if (const std::optional<cypher::eval::bytecode::Program> program =
          cypher::eval::bytecode::compile(expr, layout)) {
    const auto compiled = cypher::eval::bytecode::run_program(*program, row, world->store);
    // Comes first: the two checks below read the value or the error of both results on the
    // strength of `walked` alone.
    if (compiled.has_value() != walked.has_value()) std::abort();
    // Compared as text because values_equal holds NaN equal to nothing, so two matching NaN
    // results would count as a difference.
    if (walked && compiled->fmt_debug() != walked->fmt_debug()) std::abort();
    // Only the kind has to agree; the messages may differ.
    if (!walked && compiled.error().kind() != walked.error().kind()) std::abort();
  }
  return 0;
}
