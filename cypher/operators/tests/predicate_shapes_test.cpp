/*
 * Checks the helpers that break a predicate into parts, recognise comparisons of one property with
 * a list of strings, and turn such a list into a set of marked relationship ids. The split and
 * matcher tests work on parsed text alone, while the bitmap test builds a small graph with edge
 * indexes. The matchers receive only the expression, so parameter values reach them through a
 * query context bound to the thread, which has to be in place before they run.
 */
#include "cypher/operators/expand/predicate_shapes.h"

#include <gtest/gtest.h>

#include "cypher/eval/bytecode/split_disjuncts.h"
#include "cypher/eval/split_conjuncts.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/expand/rel_value_bitmap.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::expand::tests::predicate_shapes_test {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;

// Renders the parts while the parsed expression is still alive: callers pass a temporary, which
// lasts only to the end of the full statement, so text is kept rather than pointers.
std::vector<std::string> texts_of(const std::vector<const ast::Expr*>& parts) {
  std::vector<std::string> out;
  for (const ast::Expr* e : parts) out.push_back(e->to_text());
  return out;
}

TEST(SplitConjuncts, AndChainsFlattenWhateverTheirNesting) {
  EXPECT_EQ(texts_of(eval::split_conjuncts(parse_expr("a AND (b AND c)"))),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(texts_of(eval::split_conjuncts(parse_expr("(a AND b) AND c"))),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(eval::split_conjuncts(parse_expr("a OR b")).size(), 1u);
  // AND binds tighter than OR, so "c AND d" stays one disjunct while the nested OR is flattened.
  EXPECT_EQ(texts_of(eval::bytecode::split_disjuncts(parse_expr("a OR (b OR c AND d)"))),
            (std::vector<std::string>{"a", "b", "c AND d"}));
}

struct Match {
  const char* text;
  // Which matcher; then the expected variable, key and values (no variable:
  // no match).
  int matcher;  // 0 IN, 1 NOT IN, 2 OR of equalities
  // When this is null, key is null too and is not read, because the loop moves on once the absence
  // of a match is confirmed.
  const char* variable;
  const char* key;
  std::vector<std::string> values;
};

TEST(PredicateShapes, TheThreeMatchers) {
  ValueMap params;
  params.emplace("p", CypherValue("b"));
  // An integer parameter, to show that a list with one non-string value is refused whole; $absent
  // stays unbound for the same purpose.
  params.emplace("n", CypherValue(int64_t{1}));
  frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(std::move(params)));
  // Matched values keep their written order and duplicates: ['a', 'a'] gives two entries, and
  // ['a', $p] gives a, b. The OR matcher wants at least two equalities on the same variable and
  // key, with the property on the left.
  const Match cases[] = {
      {"r.k IN []", 0, "r", "k", {}},
      {"r.k IN ['a', $p]", 0, "r", "k", {"a", "b"}},
      {"r.k IN ['a', 'a']", 0, "r", "k", {"a", "a"}},
      {"r.k IN ['a', $absent]", 0, nullptr, nullptr, {}},
      {"r.k IN ['a', $n]", 0, nullptr, nullptr, {}},
      {"r.k IN ['a', 1]", 0, nullptr, nullptr, {}},
      {"r.k IN $p", 0, nullptr, nullptr, {}},
      {"NOT r.k IN ['a']", 1, "r", "k", {"a"}},
      {"NOT (r.k = 'a')", 1, nullptr, nullptr, {}},
      {"r.k IN ['a']", 1, nullptr, nullptr, {}},
      {"r.k = 'a'", 2, nullptr, nullptr, {}},
      {"r.k = 'a' OR r.k = $p", 2, "r", "k", {"a", "b"}},
      {"r.k = 'a' OR r.j = 'b'", 2, nullptr, nullptr, {}},
      {"r.k = 'a' OR s.k = 'b'", 2, nullptr, nullptr, {}},
      {"r.k = 'a' OR r.k <> 'b'", 2, nullptr, nullptr, {}},
      {"'a' = r.k OR 'b' = r.k", 2, nullptr, nullptr, {}},
  };
  for (const Match& c : cases) {
    const ast::Expr e = parse_expr(c.text);
    const std::optional<PropertyValueList> got = c.matcher == 0   ? match_in_list(e)
                                                 : c.matcher == 1 ? match_not_in_list(e)
                                                                  : match_or_equalities(e);
    ASSERT_EQ(got.has_value(), c.variable != nullptr) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->variable, c.variable) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
    EXPECT_EQ(got->values, c.values) << c.text;
  }
}

TEST(RelValueBitmap, MarksTheIndexedRelationshipsOfTheValues) {
  GraphStore g;
  // One node with self loops is enough, since marks are looked up by relationship id.
  const NodeId n = add_node(g, {});
  const EdgeId tx = add_edge(g, n, n, "T", PropertyMap({{"k", PropertyValue("x")}}));
  const EdgeId ty = add_edge(g, n, n, "T", PropertyMap({{"k", PropertyValue("y")}}));
  const EdgeId ux = add_edge(g, n, n, "U", PropertyMap({{"k", PropertyValue("x")}}));
  const EdgeId vx = add_edge(g, n, n, "V", PropertyMap({{"k", PropertyValue("x")}}));
  ASSERT_TRUE(g.create_edge_index("tk", "T", "k").has_value());
  ASSERT_TRUE(g.create_edge_index("uk", "U", "k").has_value());
  const std::vector<std::string> x = {"x"};
  const std::vector<std::string> tu = {"T", "U"};
  auto bitmap = rel_value_bitmap(tu, "k", x, g);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_TRUE(bitmap->marked(tx.value));
  EXPECT_FALSE(bitmap->marked(ty.value));
  EXPECT_TRUE(bitmap->marked(ux.value));
  EXPECT_FALSE(bitmap->marked(vx.value));
  // An id far beyond those created here (1048576) reads as unmarked.
  EXPECT_FALSE(bitmap->marked(1u << 20));
  // Nothing to build from: the caller reads properties instead.
  EXPECT_FALSE(rel_value_bitmap({}, "k", x, g).has_value());
  EXPECT_FALSE(rel_value_bitmap(tu, "unknown", x, g).has_value());
  EXPECT_FALSE(rel_value_bitmap(std::vector<std::string>{"T", "Nope"}, "k", x, g).has_value());
  // V has a relationship with k = 'x' but no index, and one unindexed type is enough to give no
  // bitmap, even though T is indexed.
  EXPECT_FALSE(rel_value_bitmap(std::vector<std::string>{"T", "V"}, "k", x, g).has_value());
  // An empty value list still yields a bitmap, one that marks nothing, which differs from having
  // no bitmap at all.
  auto none = rel_value_bitmap(tu, "k", {}, g);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->marked(tx.value));
  // Built afresh each time: a changed value shows at once.
  ASSERT_TRUE(g.set_edge_properties(ty, PropertyMap({{"k", PropertyValue("x")}})).has_value());
  EXPECT_TRUE(rel_value_bitmap(tu, "k", x, g)->marked(ty.value));
}

}  // namespace
}  // namespace cypher::operators::expand::tests::predicate_shapes_test
