// The pull protocol of Skip, the streaming LIMIT and Projection: how often
// each pulls its input, which row-limit hints reach the input, and the
// count errors.

#include <gtest/gtest.h>

#include "cypher/operators/flow/limit.h"
#include "cypher/operators/flow/skip.h"
#include "cypher/operators/project/projection.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::flow::tests::limit_hints_test {
namespace {

using namespace operators::testing;
using planner::LogicalPlan;
using planner::PlanBox;

// Rows 1..n in slot 0; counts pulls and keeps the hints it is given.
class HintedSource final : public operators::Operator {
 public:
  explicit HintedSource(int64_t n) : n_(n) {}
  operators::PullResult next(core::graph::GraphAccess&, const ExecContext& ctx) override {
    // Counted before the end check, so the pull that finds the source empty counts too.
    ++pulls;
    if (next_ > n_) return std::nullopt;
    frame::Frame row = frame::take_row_sized(ctx.width());
    row[0] = frame::FrameValue::from_value(CypherValue(next_++));
    return row;
  }
  // Keeps every hint rather than the last one, so that a repeated hint shows up as a longer list.
  void set_limit_hint(uint64_t n) override { hints.push_back(n); }
  size_t pulls = 0;
  std::vector<uint64_t> hints;

 private:
  int64_t n_;
  int64_t next_ = 1;
};

const ExecContext kLayout = layout_of({"x", "y"});

struct Pulled {
  std::vector<int64_t> rows;
  std::string error;
};

// Pulls until the end or the first error; rows handed out before an error stay in the result. The
// graph can be empty because the rows come from the source alone.
Pulled pull_all(operators::Operator& op) {
  core::graph::GraphStore g;
  Pulled out;
  for (;;) {
    operators::PullResult pulled = op.next(g, kLayout);
    if (!pulled) {
      out.error = pulled.error().message();
      return out;
    }
    if (!*pulled) return out;
    // A projection of x to y leaves slot 0 null and its value in slot 1, so taking the first cell
    // that is not null lets one helper read rows from before and after a projection. A row with
    // both cells null reads as -1.
    const frame::FrameValue& cell = (**pulled)[0].is_null() ? (**pulled)[1] : (**pulled)[0];
    out.rows.push_back(cell.is_null() ? -1 : cell.as_int());
  }
}

// A plan node's input is never built here: the tests hand the operators
// their input.
PlanBox unused() { return PlanBox(LogicalPlan(LogicalPlan::EmptyRow{})); }

TEST(StreamingLimit, PullsAtMostItsCountAndHintsItOnce) {
  struct Case {
    const char* count;
    int64_t input;
    std::vector<int64_t> rows;
    size_t pulls;
  };
  // The pull counts pin down when the limit stops. Count 5 over 5 rows takes exactly 5 pulls,
  // since the limit does not pull again to look for the end; count 9 over 3 rows takes 4, the last
  // one finding the end.
  const Case cases[] = {
      {"0", 5, {}, 0},
      {"2", 5, {1, 2}, 2},
      {"5", 5, {1, 2, 3, 4, 5}, 5},
      {"9", 3, {1, 2, 3}, 4},
  };
  for (const Case& c : cases) {
    const LogicalPlan::Limit node{parse_expr(c.count), unused()};
    auto source = std::make_unique<HintedSource>(c.input);
    // Taken before the move: the operator then owns the source, and the reference stays valid for
    // as long as the operator lives.
    HintedSource& seen = *source;
    StreamingLimit limit(node, std::move(source));
    EXPECT_EQ(pull_all(limit).rows, c.rows) << c.count;
    EXPECT_EQ(seen.pulls, c.pulls) << c.count;
    // Comparing the whole list fails on a missing hint as well as on a second one. Count 0 still
    // expects its hint, although nothing is pulled.
    EXPECT_EQ(seen.hints, std::vector<uint64_t>{static_cast<uint64_t>(std::stoll(c.count))}) << c.count;
  }
}

TEST(SkipAndLimit, CountErrorsComeOnTheFirstPull) {
  struct Case {
    const char* count;
    std::string limit_error;
    std::string skip_error;
  };
  // Only the negative count is reported under the clause's own name; the other two fail on their
  // type, with the same text for both operators.
  const Case cases[] = {
      {"-1", "LIMIT must be a non-negative integer", "SKIP must be a non-negative integer"},
      {"1.5", "expected integer, got FLOAT", "expected integer, got FLOAT"},
      {"null", "expected integer, got NULL", "expected integer, got NULL"},
  };
  for (const Case& c : cases) {
    const LogicalPlan::Limit limit_node{parse_expr(c.count), unused()};
    auto limit_source = std::make_unique<HintedSource>(3);
    HintedSource& limit_seen = *limit_source;
    StreamingLimit limit(limit_node, std::move(limit_source));
    EXPECT_NE(pull_all(limit).error.find(c.limit_error), std::string::npos) << c.count;
    // No pull and no hint: the count is evaluated before the input is touched, so a bad count
    // costs no work below.
    EXPECT_EQ(limit_seen.pulls, 0u);
    EXPECT_TRUE(limit_seen.hints.empty());

    const LogicalPlan::Skip skip_node{parse_expr(c.count), unused()};
    auto skip_source = std::make_unique<HintedSource>(3);
    HintedSource& skip_seen = *skip_source;
    Skip skip(skip_node, std::move(skip_source));
    EXPECT_NE(pull_all(skip).error.find(c.skip_error), std::string::npos) << c.count;
    EXPECT_EQ(skip_seen.pulls, 0u);
  }
}

// SKIP 2 LIMIT 2: the hint stops at the Skip, which skips before handing
// out; SKIP past the end gives nothing.
TEST(SkipAndLimit, AHintStopsAtSkip) {
  const LogicalPlan::Skip skip_node{parse_expr("2"), unused()};
  const LogicalPlan::Limit limit_node{parse_expr("2"), unused()};
  auto source = std::make_unique<HintedSource>(10);
  HintedSource& seen = *source;
  StreamingLimit limit(limit_node, std::make_unique<Skip>(skip_node, std::move(source)));
  // Skip pulls and drops 1 and 2, then hands out 3 and 4, hence four pulls. A hint of 2 passed
  // down unchanged would allow a source to stop after the two rows that are dropped.
  EXPECT_EQ(pull_all(limit).rows, (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(seen.hints.empty());
  EXPECT_EQ(seen.pulls, 4u);

  const LogicalPlan::Skip past{parse_expr("7"), unused()};
  Skip skip(past, std::make_unique<HintedSource>(3));
  EXPECT_EQ(pull_all(skip).rows, std::vector<int64_t>{});
}

// A projection passes a hint down only without DISTINCT and WHERE; a plain
// variable is copied to its column's slot and nothing else reaches the row.
TEST(ProjectionOperator, PassesHintsOnlyWithoutDistinctOrWhere) {
  struct Case {
    bool distinct;
    const char* where;
    bool hinted;
  };
  // DISTINCT and WHERE can drop rows, so two rows out may need more than two rows in, and a hint
  // of 2 would cut the input short. With x > 1, the second row out is the third row in.
  const Case cases[] = {{false, nullptr, true}, {true, nullptr, false}, {false, "x > 1", false}};
  for (const Case& c : cases) {
    const LogicalPlan::Projection node{{ast::ProjectionItem{parse_expr("x"), std::string("y"), std::nullopt}},
                                       c.distinct,
                                       c.where ? std::optional<ast::Expr>(parse_expr(c.where)) : std::nullopt,
                                       unused()};
    const LogicalPlan::Limit limit_node{parse_expr("2"), unused()};
    auto source = std::make_unique<HintedSource>(4);
    HintedSource& seen = *source;
    StreamingLimit limit(limit_node, std::make_unique<project::Projection>(node, std::move(source)));
    const Pulled got = pull_all(limit);
    // The source's values are already distinct, so DISTINCT gives the same rows as the plain case
    // and differs only in the hint.
    EXPECT_EQ(got.rows, (c.where ? std::vector<int64_t>{2, 3} : std::vector<int64_t>{1, 2}));
    EXPECT_EQ(seen.hints, (c.hinted ? std::vector<uint64_t>{2} : std::vector<uint64_t>{}));
  }
}

TEST(ProjectionOperator, SlotCopyMovesOnlyTheProjectedCells) {
  const LogicalPlan::Projection node{
      {ast::ProjectionItem{parse_expr("x"), std::string("y"), std::nullopt}}, false, std::nullopt, unused()};
  // The first row arrives with 7 in the slot of y, which the copy of x has to replace; the second
  // arrives with that slot null.
  project::Projection projection(node, std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{
                                           {CypherValue(int64_t{1}), CypherValue(int64_t{7})},
                                           {CypherValue(int64_t{2}), CypherValue()}}));
  core::graph::GraphStore g;
  const std::vector<frame::Frame> rows = drain(projection, g, kLayout);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t r = 0; r < rows.size(); ++r) {
    // x is not among the projected columns, so its slot must come out null even though its value
    // was the one copied.
    EXPECT_TRUE(rows[r][0].is_null());
    // Expects 1 and 2, the values of x; a 7 in the first row would mean that the old y had
    // survived.
    EXPECT_EQ(rows[r][1].as_int(), static_cast<int64_t>(r + 1));
  }
}

}  // namespace
}  // namespace cypher::operators::flow::tests::limit_hints_test
