#include "cypher/operators/operator.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/graph/store.h"
#include "core/platform/clock.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/scan/empty_row.h"

namespace cypher::operators::tests::operator_test {
namespace {

// Yields `rows` rows of the context's width, each holding its number in
// slot 0, then the end, or `error` in place of row number `fail_at`.
class Counting final : public Operator {
 public:
  explicit Counting(uint64_t rows, std::optional<uint64_t> fail_at = std::nullopt)
      : rows_(rows), fail_at_(fail_at) {}
  PullResult next(core::graph::GraphAccess&, const ExecContext& ctx) override {
    if (fail_at_ && produced_ == *fail_at_) return std::unexpected(QueryError::runtime("child failed"));
    if (produced_ == rows_) return std::nullopt;
    frame::Frame row = frame::take_row_sized(ctx.width());
    row[0] = frame::FrameValue::from_value(CypherValue(static_cast<int64_t>(produced_++)));
    return row;
  }
  uint64_t produced() const { return produced_; }

 private:
  uint64_t rows_;
  std::optional<uint64_t> fail_at_;
  uint64_t produced_ = 0;
};

ExecContext one_slot() {
  ExecContext ctx;
  ctx.declare("x", 8);
  return ctx;
}

// A context whose deadline is `past` (already reached) or far away, bound
// to this thread for the scope's life.
struct BoundDeadline {
  explicit BoundDeadline(std::optional<uint64_t> deadline)
      : scope(std::make_shared<const frame::QueryContext>(ValueMap{}, deadline)) {}
  frame::QueryContextScope scope;
};

TEST(DrainRows, ReturnsEveryRowInOrder) {
  core::graph::GraphStore graph;
  const ExecContext ctx = one_slot();
  Counting op(5);
  auto rows = drain_rows(op, graph, ctx);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*rows)[i][0].to_value().as_int(), static_cast<int64_t>(i));
}

TEST(DrainRows, ChildErrorAfterSomeRowsIsReturnedNotAPartialList) {
  core::graph::GraphStore graph;
  const ExecContext ctx = one_slot();
  Counting op(10, 3);
  auto rows = drain_rows(op, graph, ctx);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "runtime error: child failed");
}

// The deadline is read once per 4096 rows: fewer rows drain in full even
// after it passed; with more, the drain stops right after the 4096th row.
TEST(DrainRows, DeadlineIsCheckedEvery4096Rows) {
  core::graph::GraphStore graph;
  const ExecContext ctx = one_slot();
  // An instant equal to the current time counts as reached.
  BoundDeadline expired(core::platform::clock::monotonic_nanos());
  {
    Counting op(kDeadlineInterval - 1);
    auto rows = drain_rows(op, graph, ctx);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), kDeadlineInterval - 1);
  }
  Counting op(3 * kDeadlineInterval);
  auto rows = drain_rows(op, graph, ctx);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)");
  EXPECT_EQ(rows.error().kind(), QueryError::Kind::Timeout);
  EXPECT_EQ(op.produced(), kDeadlineInterval);
}

TEST(DrainRows, NoDeadlineOrAFutureOneNeverStops) {
  core::graph::GraphStore graph;
  const ExecContext ctx = one_slot();
  for (std::optional<uint64_t> deadline : {std::optional<uint64_t>(), std::optional<uint64_t>(UINT64_MAX)}) {
    BoundDeadline bound(deadline);
    Counting op(2 * kDeadlineInterval);
    auto rows = drain_rows(op, graph, ctx);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 2 * kDeadlineInterval);
  }
  // Without any query bound to the thread as well.
  Counting op(kDeadlineInterval);
  EXPECT_TRUE(drain_rows(op, graph, ctx).has_value());
}

TEST(EmptyRow, OneRowAsWideAsTheContextThenEndForever) {
  core::graph::GraphStore graph;
  ExecContext ctx;
  for (const char* name : {"a", "b", "c"}) ctx.declare(name, 8);
  operators::scan::EmptyRow op;
  auto first = op.next(graph, ctx);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_EQ((*first)->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE((**first)[i].is_null());
  for (int i = 0; i < 2; ++i) {
    auto again = op.next(graph, ctx);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

}  // namespace
}  // namespace cypher::operators::tests::operator_test
