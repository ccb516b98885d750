#include "cypher/frame/query_context.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "cypher/eval/query_state.h"

namespace cypher::frame::tests::query_context_test {
namespace {

std::shared_ptr<const QueryContext> context_with(std::string name, CypherValue value) {
  ValueMap params;
  params.emplace(std::move(name), std::move(value));
  return std::make_shared<const QueryContext>(std::move(params));
}

TEST(QueryContext, ParametersOfTheBoundQueryOnly) {
  EXPECT_FALSE(eval::get_param("p"));
  {
    QueryContextScope outer(context_with("p", "outer"));
    EXPECT_EQ(eval::get_param("p")->as_string(), "outer");
    EXPECT_FALSE(eval::get_param("P"));  // exact, case-sensitive names
    {
      QueryContextScope inner(context_with("q", 1));
      EXPECT_FALSE(eval::get_param("p"));
      EXPECT_EQ(eval::get_param("q")->as_int(), 1);
    }
    EXPECT_EQ(eval::get_param("p")->as_string(), "outer");
  }
  EXPECT_FALSE(eval::get_param("p"));

  bind_query_context(context_with("p", 2));
  EXPECT_EQ(eval::get_param("p")->as_int(), 2);
  eval::clear_query_state();
  EXPECT_FALSE(eval::get_param("p"));
}

// Workers bound to the query see its parameters and share its compiled
// expressions; a thread that is not bound sees nothing.
TEST(QueryContext, SharedWithWorkerThreads) {
  auto context = context_with("p", 42);
  std::vector<std::thread> workers;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      QueryContextScope scope(context);
      for (int n = 0; n < 200; ++n) {
        if (eval::get_param("p")->as_int() == 42) ++seen;
        auto re = current_query_context()->regex_cache().get_or_compile("ab+c");
        ASSERT_TRUE(re);
        EXPECT_TRUE(re2::RE2::PartialMatch("xabbbcx", **re));
      }
    });
  }
  std::thread stranger([] { EXPECT_FALSE(eval::get_param("p")); });
  for (auto& w : workers) w.join();
  stranger.join();
  EXPECT_EQ(seen.load(), 800);
  EXPECT_EQ(context->regex_cache().size(), 1u);
}

// One instant per query, whichever thread reads it first; a new query reads
// the clock again.
TEST(QueryContext, StatementInstantIsOnePerQuery) {
  auto context = context_with("p", 1);
  std::vector<std::thread> workers;
  std::vector<core::platform::clock::WallTime> seen(4);
  for (size_t i = 0; i < seen.size(); ++i)
    workers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      seen[i] = context->statement_instant();
    });
  for (auto& w : workers) w.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto first = context->statement_instant();
  for (const auto& t : seen) {
    EXPECT_EQ(t.seconds, first.seconds);
    EXPECT_EQ(t.nanoseconds, first.nanoseconds);
  }
  const auto next = context_with("p", 1)->statement_instant();
  EXPECT_NE(std::pair(next.seconds, next.nanoseconds), std::pair(first.seconds, first.nanoseconds));
}

TEST(QueryContext, DeadlineGivesTheTimeoutError) {
  using core::platform::clock::monotonic_nanos;
  EXPECT_TRUE(QueryContext().check_deadline());  // no limit

  const QueryContext later({}, QueryContext::deadline_after(std::chrono::hours(1)));
  EXPECT_FALSE(later.deadline_passed());
  EXPECT_TRUE(later.check_deadline());

  const QueryContext past({}, monotonic_nanos());
  auto r = past.check_deadline();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Timeout);
  EXPECT_EQ(r.error().message(), "runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)");

  // Timeouts at the ends of the range neither overflow nor wrap.
  const uint64_t before = monotonic_nanos();
  EXPECT_GE(QueryContext::deadline_after(std::chrono::nanoseconds::max()), before + INT64_MAX);
  const uint64_t at_once = QueryContext::deadline_after(std::chrono::nanoseconds::min());
  EXPECT_GE(at_once, before);
  EXPECT_LE(at_once, monotonic_nanos());
}

// Workers of one query add to the same counters.
TEST(QueryContext, CountersAreSharedByTheQuerysThreads) {
  auto context = std::make_shared<const QueryContext>();
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([context] {
      for (int n = 0; n < 1000; ++n) context->counters().add(UpdateCounters::Counter::NodesCreated);
      context->counters().add(UpdateCounters::Counter::ConstraintsRemoved, 2);
    });
  for (auto& w : workers) w.join();
  const UpdateCounts counts = context->counters().snapshot();
  EXPECT_EQ(counts.nodes_created, 4000u);
  EXPECT_EQ(counts.constraints_removed, 8u);
  EXPECT_EQ(counts.properties_set, 0u);
  EXPECT_TRUE(counts.any());
  EXPECT_FALSE(QueryContext().counters().snapshot().any());
}

// Long patterns are bounded by the bytes they take, not only by their
// number, and what the cache keeps is charged to the query's budget: a
// budget without room for one refuses it with the memory error.
TEST(RegexCache, LongPatternsAreBoundedByBytesAndCharged) {
  RegexCache cache;
  MemoryBudget budget(uint64_t{1} << 30);
  for (int i = 0; i < 40; ++i) {
    const std::string pattern = std::to_string(i) + std::string(60000, 'a' + static_cast<char>(i % 26));
    auto compiled = cache.get_or_compile(pattern, &budget);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
    EXPECT_LE(cache.bytes(), RegexCache::kMaxBytes);
    EXPECT_EQ(budget.used(), cache.bytes());
  }
  EXPECT_LT(cache.size(), 40u);
  cache.clear();
  EXPECT_EQ(budget.used(), 0u);

  MemoryBudget small(uint64_t{1} << 20);
  auto refused = cache.get_or_compile(std::string(60000, 'b'), &small);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(cache.size(), 0u);
  ASSERT_TRUE(cache.get_or_compile("b+", &small).has_value());
}

TEST(RegexCache, CompilesOnceReportsErrorsAndStaysBounded) {
  RegexCache cache;
  auto a = cache.get_or_compile("b");
  auto b = cache.get_or_compile("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(re2::RE2::PartialMatch("abc", **a));  // unanchored search
  EXPECT_FALSE(re2::RE2::PartialMatch("abc", *cache.get_or_compile("^b$").value()));

  auto bad = cache.get_or_compile("(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QueryError::Kind::Argument);
  EXPECT_NE(bad.error().message().find("invalid regex: "), std::string::npos);
  EXPECT_EQ(cache.size(), 2u);  // the failure is not cached

  for (size_t i = 0; i < RegexCache::kMaxEntries + 10; ++i)
    ASSERT_TRUE(cache.get_or_compile(std::to_string(i)));
  EXPECT_LE(cache.size(), RegexCache::kMaxEntries);
  // An expression handed out stays usable after the cache let it go.
  EXPECT_TRUE(re2::RE2::PartialMatch("abc", **a));
}

}  // namespace
}  // namespace cypher::frame::tests::query_context_test
