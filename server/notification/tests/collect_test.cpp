/*
 * Checks which warnings a query text raises, in what order and with which detail. The fixture
 * fills an interner with three known names, runs collect against it, and reduces the result to
 * short strings through summary, so a whole list can be compared at once. The summary reads the
 * label and the pattern count back out of the description, so a change of wording there can break
 * these tests.
 */
#include "server/notification/collect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::notification::tests::collect_test {
namespace {

// Each notification as its code's last part and, for unknown labels, the
// label it names.
std::vector<std::string> summary(const std::vector<Notification>& list) {
  std::vector<std::string> out;
  for (const Notification& n : list) {
    std::string code(n.code.substr(n.code.rfind('.') + 1));
    if (code == "UnknownLabelWarning") {
      // The description ends in ": Nope)", and a label cannot hold a colon, so the last ": " is
      // the one before the name. Skipping two bytes after `at` and dropping the closing bracket
      // leaves size - at - 3 bytes.
      const size_t at = n.description.rfind(": ");
      code += ":" + n.description.substr(at + 2, n.description.size() - at - 3);
    }
    if (code == "CartesianProductWarning") {
      // The closing bracket in the search text matters: the description says "disconnected
      // patterns" earlier, followed by a comma. The number is what stands between the nearest "("
      // before `at` and `at` itself.
      const size_t at = n.description.find(" disconnected patterns)");
      code +=
          ":" + n.description.substr(n.description.rfind('(', at) + 1, at - n.description.rfind('(', at) - 1);
    }
    out.push_back(code);
  }
  return out;
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A label, a relationship type and a property name share one table, and a name found there
    // raises no label warning, whatever its role in the query.
    for (const char* name : {"Person", "KNOWS", "name"}) (void)interner_.intern(name);
  }
  std::vector<std::string> of(std::string_view text, std::vector<std::string> disabled = {}) {
    return summary(collect(text, disabled, interner_));
  }
  // googletest builds a new fixture for each test, so names interned in one test do not reach
  // another.
  core::Interner interner_;
};

// The table pins the approximations as well as the plain cases: "b.rematch" adds a third MATCH,
// and the map value in {name:value} is reported as a label. CREATE and MERGE rows show that
// written labels are passed over, until a later MATCH reads the same name. Since vectors are
// compared, the order of the warnings is checked too.
TEST_F(CollectTest, TheThreeKindsAsTheTextShowsThem) {
  const struct {
    std::string_view text;
    std::vector<std::string> expected;
  } cases[] = {
      {"MATCH (a) MATCH (b) RETURN a, b", {"CartesianProductWarning:2"}},
      {"MATCH (a) MATCH (b) UNION MATCH (c) RETURN c", {"CartesianProductWarning:2"}},
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN b", {}},
      {"MATCH (a) WITH a MATCH (b) WHERE b.rematch RETURN b", {"CartesianProductWarning:3"}},
      {"MATCH (n:Nope) RETURN n", {"UnknownLabelWarning:Nope"}},
      {"MATCH (n:Nope), (m:Nope) WHERE n:Nope RETURN n", {"UnknownLabelWarning:Nope"}},
      {"MATCH (n:Person)-[:KNOWS]->(m {name:value}) RETURN m", {"UnknownLabelWarning:value"}},
      {"CREATE (n:Nope)", {}},
      {"MATCH (a) CREATE (b:Nope)", {}},
      {"MATCH (a) MERGE (b:Nope)", {}},
      {"MATCH (a) CREATE (b) WITH b MATCH (c:Nope) RETURN c",
       {"CartesianProductWarning:2", "UnknownLabelWarning:Nope"}},
      {"CREATE (n:Nope) WITH n MATCH (m:Nope) RETURN m", {"UnknownLabelWarning:Nope"}},
      {"OPTIONAL MATCH (n:A1_b) RETURN n", {"UnknownLabelWarning:A1_b"}},
      {"RETURN {a:1} AS m", {}},
      {"MATCH (n) RETURN n.x: 1, 'a:1', n:-1", {}},
      {"MATCH (n:", {}},
      {"MATCH (a)-[*]->(b) RETURN b", {"UnboundedVariableLengthPatternWarning"}},
      {"MATCH (a)-[*..5]->(b) RETURN b", {}},
      {"MATCH (a)-[:KNOWS*]->(b) RETURN b", {}},
      {"MATCH (a:X) MATCH (b:Y)-[*]->() RETURN a",
       {"CartesianProductWarning:2", "UnknownLabelWarning:X", "UnknownLabelWarning:Y",
        "UnboundedVariableLengthPatternWarning"}},
      // A label that merely occurs in an earlier warning's text is still
      // named (here "is" and "a" occur in the cartesian description).
      {"MATCH (x:is) MATCH (y:a) RETURN x",
       {"CartesianProductWarning:2", "UnknownLabelWarning:is", "UnknownLabelWarning:a"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.text), c.expected) << c.text;
}

TEST_F(CollectTest, DisabledCategoriesRaiseNothing) {
  // This text raises one warning of each kind, so each disabled category shows exactly what it
  // removes.
  const std::string_view text = "MATCH (a:X) MATCH (b)-[*]->() RETURN a";
  EXPECT_EQ(of(text, {"HINT"}),
            (std::vector<std::string>{"CartesianProductWarning:2", "UnboundedVariableLengthPatternWarning"}));
  EXPECT_EQ(of(text, {"PERFORMANCE"}), std::vector<std::string>{"UnknownLabelWarning:X"});
  EXPECT_EQ(of(text, {"PERFORMANCE", "HINT"}), std::vector<std::string>{});
  // Compared byte for byte: the session upper-cases what clients send.
  EXPECT_EQ(of(text, {"hint"}).size(), 3u);
}

TEST_F(CollectTest, FieldsOfAWarning) {
  // One MATCH and no colon leave the unbounded pattern as the single warning. Its severity is the
  // struct's default, as collect does not set one.
  const std::vector<Notification> list = collect("MATCH (a)-[*]->(b) RETURN b", {}, interner_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].code, "Neo.ClientNotification.Statement.UnboundedVariableLengthPatternWarning");
  EXPECT_EQ(list[0].category, "PERFORMANCE");
  EXPECT_EQ(severity_text(list[0].severity), "WARNING");
}

TEST_F(CollectTest, ManyColonsStayLinear) {
  // A long text of labels after one MATCH: every label is looked at once;
  // quadratic rescans would take minutes here.
  std::string text = "MATCH (n";
  // The labels follow each other without a gap, which also tests that the scan resumes on the very
  // next colon. Person is interned and there is one MATCH, so the expected list is empty.
  for (int i = 0; i < 200'000; ++i) text += ":Person";
  text += ")";
  EXPECT_TRUE(of(text).empty());
}

}  // namespace
}  // namespace server::notification::tests::collect_test
