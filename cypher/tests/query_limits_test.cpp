#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/memory_accounting.h"
#include "core/platform/sanitizers.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/cancel_token.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_room.h"
#include "cypher/parser/parse.h"

namespace cypher::tests::query_limits_test {
namespace {

// Queries that grow one value inside one expression, or hold their input
// while they drain it, stop with the memory error under a budget far below
// what they would build, and give their answer under an ample one.
class QueryLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    frame::set_query_memory_budget(0);
    executor::clear_query_deadline();
    executor::set_query_cancel_token(nullptr);
    frame::allow_all_queries();
  }

  static QueryExpected<executor::QueryResult> run(std::string_view query) {
    core::graph::GraphStore graph;
    return executor::run_query(graph, query, {});
  }
};

std::string map_of_keys(int n) {
  std::string out = "RETURN size(keys({";
  for (int i = 0; i < n; ++i) out += fmt::format("{}k{}: {}", i == 0 ? "" : ", ", i, i);
  return out + "})) AS n";
}

TEST_F(QueryLimits, ValuesBuiltByEvaluationChargeTheBudget) {
  struct Case {
    std::string query;
    int64_t answer;  // under an ample budget
  };
  const Case cases[] = {
      {"RETURN size(reduce(s = 'x', i IN range(1, 23) | s + s)) AS n", int64_t{1} << 23},
      {"RETURN size(reduce(l = [1], i IN range(1, 18) | l + l)) AS n", int64_t{1} << 18},
      {"RETURN size([x IN range(1, 600) | [y IN range(1, 600) | y]]) AS n", 600},
      {"RETURN size(range(1, 400000)) AS n", 400000},
      {"WITH 'abcdefghijklmnopqrstuvwxyz' AS t RETURN size([i IN range(1, 60000) | t + toString(i)]) AS n",
       60000},
      {map_of_keys(40000), 40000},
      // An aggregate's argument is held as the aggregate keeps it.
      {"UNWIND range(1, 2000) AS i RETURN size(collect(range(1, 1000))) AS n", 2000},
      {"UNWIND range(1, 2000) AS i RETURN size(collect(DISTINCT [i, range(1, 1000)])) AS n", 2000},
  };
  for (const Case& c : cases) {
    frame::set_query_memory_budget(uint64_t{2} << 20);
    auto refused = run(c.query);
    ASSERT_FALSE(refused.has_value()) << c.query.substr(0, 80);
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory)
        << c.query.substr(0, 80) << ": " << refused.error().message().substr(0, 200);
    frame::set_query_memory_budget(uint64_t{256} << 20);
    auto ran = run(c.query);
    ASSERT_TRUE(ran.has_value()) << c.query.substr(0, 80) << ": " << ran.error().message().substr(0, 200);
    ASSERT_EQ(ran->rows.size(), 1u);
    ASSERT_EQ(ran->rows[0][0].kind(), CypherValue::Kind::Integer);
    EXPECT_EQ(ran->rows[0][0].as_int(), c.answer) << c.query.substr(0, 80);
  }
}

// Aggregation keeps per group what its answer needs, never the rows: under
// a budget far below what the rows take, the counts come out.
// A concatenation in a filter checks the budget as the same expression in
// a projection does: both end with the memory error past it.
TEST_F(QueryLimits, ConcatenationsInFiltersChargeTheBudgetAsInProjections) {
  ValueMap params;
  params.emplace("s", CypherValue(std::string(300'000, 'x')));
  params.emplace("l", CypherValue(CypherList(40'000, CypherValue(int64_t{7}))));
  const auto run_of = [](std::string_view term, int terms) {
    std::string out(term);
    for (int i = 1; i < terms; ++i) out.append(" + ").append(term);
    return out;
  };
  core::graph::GraphStore graph;
  {
    auto made = executor::run_query(graph, "UNWIND range(1, 3) AS i CREATE (:N {i: i})", {});
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
  for (const std::string& value : {run_of("$s", 4), run_of("$s", 20), run_of("$l", 4), run_of("$l", 40)}) {
    for (const std::string& query : {fmt::format("MATCH (n:N) WHERE {} = [] RETURN n.i", value),
                                     fmt::format("MATCH (n:N) WHERE n.i > 0 AND ({}) = [] RETURN n.i", value),
                                     fmt::format("MATCH (n:N) RETURN {} = [] AS b", value)}) {
      frame::set_query_memory_budget(uint64_t{1} << 20);
      auto refused = executor::run_query(graph, query, params);
      ASSERT_FALSE(refused.has_value()) << query.substr(0, 80);
      EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory)
          << query.substr(0, 80) << ": " << refused.error().message().substr(0, 200);
      frame::set_query_memory_budget(uint64_t{256} << 20);
      auto ran = executor::run_query(graph, query, params);
      ASSERT_TRUE(ran.has_value()) << query.substr(0, 80) << ": " << ran.error().message().substr(0, 200);
    }
  }
}

TEST_F(QueryLimits, AggregationHoldsItsGroupsNotItsRows) {
  struct Case {
    std::string query;
    int64_t answer;
  };
  const Case cases[] = {
      {"UNWIND range(1, 600) AS a UNWIND range(1, 600) AS b RETURN count(*) AS n", 360000},
      {"UNWIND range(1, 600) AS a UNWIND range(1, 600) AS b WITH a, b RETURN count(b) AS n", 360000},
      {"UNWIND range(1, 600) AS a UNWIND range(1, 600) AS b WITH a % 3 AS k, b RETURN k, sum(b) AS n "
       "ORDER BY k LIMIT 1",
       36060000},
      {"UNWIND range(1, 600) AS a UNWIND range(1, 600) AS b RETURN count(DISTINCT a) AS n", 600},
  };
  frame::set_query_memory_budget(uint64_t{2} << 20);
  for (const Case& c : cases) {
    auto ran = run(c.query);
    ASSERT_TRUE(ran.has_value()) << c.query << ": " << ran.error().message();
    ASSERT_EQ(ran->rows.size(), 1u);
    EXPECT_EQ(ran->rows[0].back().as_int(), c.answer) << c.query;
  }
}

// A collected list is charged for the room it holds, not only for its
// elements: past a power of two its buffer doubles, so one element more
// than 131,072 takes the room of 262,144. The budget holds 196,608
// elements' room: 131,072 fit, 131,073 do not (charged per element they
// passed).
TEST_F(QueryLimits, ACollectedListIsChargedForItsRoom) {
  constexpr uint64_t kElements = 131072;
  frame::set_query_memory_budget(kElements * 3 / 2 * sizeof(CypherValue));
  const auto collect = [](uint64_t n) {
    return run(
        fmt::format("UNWIND range(0, 128) AS a UNWIND range(1, 1024) AS b WITH a * 1024 + b AS x "
                    "WHERE x <= {} RETURN size(collect(x)) AS n",
                    n));
  };
  auto fits = collect(kElements);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->rows[0][0].as_int(), static_cast<int64_t>(kElements));
  auto refused = collect(kElements + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << refused.error().message();
}

using core::platform::kSanitized;

// The address space this process has mapped, in bytes.
uint64_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0;
  const int n = std::fscanf(f, "%llu", &pages);
  std::fclose(f);
  return n == 1 ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// In a child process whose address space is capped a little above what it
// maps already, with budgets too large to stop anything: every allocation
// these queries cannot get becomes that query's memory error, and the
// process goes on serving queries after each.
TEST_F(QueryLimits, AnAllocationTheSystemRefusesIsTheQuerysMemoryError) {
  if (kSanitized) GTEST_SKIP() << "sanitized builds do not throw std::bad_alloc";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A hang fails the test instead of stalling it; under a loaded machine
    // these five take minutes.
    alarm(600);
    const uint64_t cap = mapped_bytes() + (uint64_t{512} << 20);
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    frame::set_query_memory_budget(uint64_t{1} << 50);
    core::set_memory_limit(uint64_t{1} << 50);
    const char* hostile[] = {
        "RETURN size(range(1, 400000000)) AS n",
        "RETURN size(reduce(s = 'x', i IN range(1, 34) | s + s)) AS n",
        "UNWIND range(1, 20000) AS i RETURN size(collect(range(1, 100000))) AS n",
        "UNWIND range(1, 4000) AS a UNWIND range(1, 4000) AS b RETURN collect(b)[0] AS n",
        "RETURN size([x IN range(1, 30000) | range(1, 30000)]) AS n",
    };
    int code = 0;
    for (const char* query : hostile) {
      ++code;
      auto refused = run(query);
      if (refused.has_value() || refused.error().kind() != QueryError::Kind::Memory) _exit(code);
      auto served = run("UNWIND range(1, 1000) AS i RETURN sum(i) AS n");
      if (!served.has_value() || served->rows[0][0].as_int() != 500500) _exit(50 + code);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1-49: that query did not fail with the memory error; 51-99: the next "
                                       "query failed after it; 90: no cap";
}

// A value doubled step by step, read through its variable: each step may
// hold the old value and the new one, and nothing more. The address space
// is capped at one and a half times the budget above what the process maps
// already, so a copy made beside them (each operand read out of its cell,
// the text built apart and copied in, the answer copied out of the loop)
// runs out of it and ends the query with the memory error.
TEST_F(QueryLimits, ValuesReadThroughAVariableAreNotCopiedBesideTheBudget) {
  if (kSanitized) GTEST_SKIP() << "sanitized builds do not throw std::bad_alloc";
  constexpr uint64_t kBudget = uint64_t{256} << 20;
  struct Case {
    const char* query;
    int64_t answer;
  };
  // Each answer takes half the budget: two operands, then three.
  const Case cases[] = {
      {"RETURN size(reduce(s = 'x', i IN range(1, 27) | s + s)) AS n", int64_t{1} << 27},
      {"RETURN size(reduce(s = 'x', i IN range(1, 17) | s + s + s)) AS n", 129140163},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(600);
      const uint64_t cap = mapped_bytes() + kBudget + kBudget / 2;
      const rlimit limit{cap, cap};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
      frame::set_query_memory_budget(kBudget);
      auto answered = run(cases[i].query);
      if (!answered.has_value()) _exit(answered.error().kind() == QueryError::Kind::Memory ? 1 : 2);
      _exit(answered->rows[0][0].as_int() == cases[i].answer ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << cases[i].query << ": the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << cases[i].query << ": 1 the memory error, 2 another error, 3 a wrong answer, 90 no cap";
  }
}

// One charge larger than the whole budget still says how much the query
// asked for, not the nothing it held before.
TEST_F(QueryLimits, TheMemoryErrorSaysWhatWasInUse) {
  frame::set_query_memory_budget(uint64_t{1} << 20);
  auto refused = run("RETURN size(range(1, 1000000)) AS n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(refused.error().message().find("using 0.0"), std::string::npos) << refused.error().message();
}

// Without a configured budget a query gets a share of the memory, never
// the whole of it.
TEST_F(QueryLimits, TheDefaultBudgetLeavesRoomForOthers) {
  frame::set_query_memory_budget(0);
  core::graph::GraphStore graph;
  executor::QueryScope scope(ValueMap{});
  const uint64_t budget = frame::current_query_context()->memory_budget().limit();
  EXPECT_GT(budget, uint64_t{0});
  EXPECT_LE(budget, frame::query_memory_budget());
  EXPECT_LE(budget * 2, frame::queries_memory());
}

// Loops inside one expression or one clause's item list look at the
// deadline as they go: each of these would run for many seconds.
TEST_F(QueryLimits, LoopsInsideOneExpressionStopAtTheDeadline) {
  const std::string queries[] = {
      "RETURN reduce(a = 0, i IN range(1, 2000000) | a + size([j IN range(1, 40) | j])) AS n",
      "RETURN size([x IN range(1, 2000000) WHERE x % 7 = 0 | [y IN range(1, 40) | y]]) AS n",
      "RETURN any(x IN range(1, 2000000) WHERE size([y IN range(1, 40) | y]) < 0) AS n",
      "RETURN size(reduce(acc = [], i IN range(1, 200000) | [acc])) AS n",
      "RETURN size(reduce(s = '', i IN range(1, 2000000) | s + 'x')) AS n",
      // Few steps that each build a huge value: looked at by the bytes
      // built, not only by the step count, they stop at the deadline
      // rather than running on to the budget.
      "RETURN size(reduce(s = 'x', i IN range(1, 40) | s + s)) AS n",
      "RETURN size(reduce(l = [1], i IN range(1, 40) | l + l)) AS n",
      "RETURN size(reduce(l = [1], i IN range(1, 40) | [x IN l | x] + l)) AS n",
      // Aggregation reads the clock once per row: a row may be costly.
      "WITH range(1, 300000) AS l UNWIND range(1, 2000) AS i RETURN count(DISTINCT l) AS n",
      "WITH range(1, 300000) AS l UNWIND range(1, 2000) AS i RETURN i % 2 AS k, collect(DISTINCT l) AS n",
      // A test against a long list reads the clock before it looks.
      "WITH range(1, 300000) AS l UNWIND range(1, 5000) AS i WITH i, l WHERE -i IN l RETURN count(*) AS n",
  };
  frame::set_query_memory_budget(uint64_t{1} << 30);
  for (const std::string& query : queries) {
    executor::set_query_deadline(std::chrono::milliseconds(50));
    auto stopped = run(query);
    ASSERT_FALSE(stopped.has_value()) << query;
    EXPECT_EQ(stopped.error().kind(), QueryError::Kind::Timeout)
        << query << ": " << stopped.error().message();
  }
}

// A query stops where it would read its deadline once its transport
// cancels it (its client went away), or once the process stops every query
// (shutdown), with the error of that reason; the next query runs again.
TEST_F(QueryLimits, CancelledQueriesStopWithTheirReason) {
  const std::string long_query =
      "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b RETURN count(*) AS n";
  auto token = std::make_shared<frame::CancelToken>();
  executor::set_query_cancel_token(token);
  std::jthread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token->cancel(frame::CancelReason::ClientGone);
  });
  auto gone = run(long_query);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), QueryError::Kind::Timeout);
  EXPECT_EQ(gone.error().message(), "runtime error: query cancelled: its client went away");
  client.join();
  // The cancelled token stops every query started under it at once.
  EXPECT_FALSE(run("UNWIND range(1, 100000) AS i RETURN count(*) AS n").has_value());
  executor::set_query_cancel_token(nullptr);

  std::jthread shutdown([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frame::cancel_all_queries();
  });
  auto stopped = run(long_query);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "runtime error: query cancelled: the server is shutting down");
  shutdown.join();
  frame::allow_all_queries();
  auto again = run("RETURN 1 AS n");
  ASSERT_TRUE(again.has_value()) << again.error().message();
}

// The budgets of all queries draw on one account as large as the memory
// the queries share: two queries that each fit their own budget cannot
// together pass the server's limit; what one gives back the other may take.
TEST_F(QueryLimits, AllQueriesShareOneAccount) {
  const uint64_t limit_before = core::memory_limit();
  core::set_memory_limit(uint64_t{64} << 20);
  const uint64_t mib = uint64_t{1} << 20;
  {
    frame::QueryContext first(ValueMap{}, std::nullopt, 48 * mib);
    frame::QueryContext second(ValueMap{}, std::nullopt, 48 * mib);
    const uint64_t before = frame::queries_memory_used();
    ASSERT_TRUE(first.memory_budget().charge(40 * mib).has_value());
    EXPECT_EQ(frame::queries_memory_used(), before + 40 * mib);
    auto refused = second.memory_budget().charge(40 * mib);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory);
    EXPECT_NE(refused.error().message().find("all queries use"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(second.memory_budget().used(), 0u);
    first.memory_budget().release(30 * mib);
    EXPECT_TRUE(second.memory_budget().charge(40 * mib).has_value());
    // A query that ends gives back what it still held.
  }
  EXPECT_EQ(frame::queries_memory_used(), 0u);
  core::set_memory_limit(limit_before);
}

// A statement with more clauses than any plan that runs may nest is
// refused before it is checked or planned, which take time in its size.
TEST_F(QueryLimits, StatementsTooLargeToPlanAreRefusedFirst) {
  std::string query = "UNWIND [1] AS x0";
  for (int i = 1; i <= 20000; ++i) query += fmt::format(" UNWIND [x{}] AS x{}", i - 1, i);
  query += " RETURN x20000 AS n";
  auto refused = run(query);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Semantic);
  EXPECT_NE(refused.error().message().find("too complex"), std::string::npos) << refused.error().message();
  std::string fits = "UNWIND [1] AS x0";
  for (int i = 1; i <= 200; ++i) fits += fmt::format(" UNWIND [x{}] AS x{}", i - 1, i);
  auto ran = run(fits + " RETURN x200 AS n");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->rows[0][0].as_int(), 1);
}

std::string list_literal(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += fmt::format("{}{}", i == 0 ? "" : ",", i);
  return out + "]";
}

// The statement is read within the query's deadline and budget: a literal
// far larger than the budget stops while it is read, with the memory error,
// long before its value (a small part of what reading it holds) is built;
// past the deadline the read stops with the timeout error. A statement of
// ordinary length is read as before under the smallest budget.
TEST_F(QueryLimits, AStatementIsReadWithinTheBudgetAndTheDeadline) {
  const std::string large = "RETURN size(" + list_literal(150000) + ") AS n";
  frame::set_query_memory_budget(uint64_t{8} << 20);
  auto refused = run(large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << refused.error().message();
  auto small = run("RETURN size(" + list_literal(1000) + ") AS n");
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->rows[0][0].as_int(), 1000);
  frame::set_query_memory_budget(1024);
  auto tiny = run("RETURN 1 AS n");
  ASSERT_TRUE(tiny.has_value()) << tiny.error().message();
  frame::set_query_memory_budget(uint64_t{256} << 20);
  auto ran = run(large);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->rows[0][0].as_int(), 150000);

  // The read itself stops: under a query whose deadline has passed (or
  // whose budget is spent) the parser gives the query's error, not a tree.
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "deadline" : "budget");
    frame::set_query_memory_budget(late ? uint64_t{1} << 30 : uint64_t{1} << 20);
    executor::set_query_deadline(std::chrono::nanoseconds(late ? 0 : int64_t{1} << 62));
    const executor::QueryScope scope(ValueMap{});
    auto parsed = parser::parse(large);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), late ? QueryError::Kind::Timeout : QueryError::Kind::Memory)
        << parsed.error().message();
    EXPECT_TRUE(parser::parse("RETURN [1, 2, 3] AS l").has_value());
  }
}

// One =~ cannot be interrupted: a match whose text and pattern are both
// large is refused with a clear error before it runs; either alone is
// matched.
TEST_F(QueryLimits, ARegexMatchTooCostlyToInterruptIsRefused) {
  struct Case {
    int doublings;  // the text is 'ab' doubled this many times
    std::string pattern;
    std::optional<bool> answer;  // none: refused
  };
  const std::string large = "(a|b)*a(a|b){60}c";
  const Case cases[] = {
      {21, large, std::nullopt},  // 4 MB against a pattern of over a hundred instructions
      {21, "(ab)+", true},
      {21, ".*c.*", false},
      {8, large, false},  // 512 bytes
  };
  for (const Case& c : cases) {
    const std::string query = fmt::format("RETURN reduce(s = 'ab', i IN range(1, {}) | s + s) =~ '{}' AS m",
                                          c.doublings, c.pattern);
    auto result = run(query);
    if (!c.answer) {
      ASSERT_FALSE(result.has_value()) << query;
      EXPECT_EQ(result.error().kind(), QueryError::Kind::Argument) << result.error().message();
      EXPECT_NE(result.error().message().find("too costly"), std::string::npos) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << query << ": " << result.error().message();
    ASSERT_EQ(result->rows[0][0].kind(), CypherValue::Kind::Bool) << query;
    EXPECT_EQ(result->rows[0][0].as_bool(), *c.answer) << query;
  }
}

// Compiling one pattern cannot be interrupted either, and may take seconds
// (each Unicode class escape is held as its ranges): the query waits for it
// only as long as its deadline allows, and a pattern whose parsing its
// budget cannot afford is refused before it is parsed.
TEST_F(QueryLimits, ARegexCompileEndsWithTheDeadlineOrTheBudget) {
  std::string pattern;
  for (int i = 0; i < 5000; ++i) pattern += "\\\\pL";  // seconds to parse, 170 MB
  const std::string query = "RETURN 'x' =~ '" + pattern + "' AS m";
  frame::set_query_memory_budget(uint64_t{1} << 30);
  const uint64_t held_before = frame::queries_memory_used();
  executor::set_query_deadline(std::chrono::milliseconds(50));
  auto stopped = run(query);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), QueryError::Kind::Timeout) << stopped.error().message();
  executor::clear_query_deadline();
  // The compile left behind keeps what it was charged until it ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (frame::queries_memory_used() != held_before && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(frame::queries_memory_used(), held_before);
  frame::set_query_memory_budget(uint64_t{64} << 20);
  auto refused = run(query);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QueryError::Kind::Memory) << refused.error().message();
  // Patterns that compile at once are unchanged.
  auto matched = run("RETURN 'x' =~ '\\\\pL' AS m");
  ASSERT_TRUE(matched.has_value()) << matched.error().message();
  EXPECT_TRUE(matched->rows[0][0].as_bool());
  std::string alternation = "(";
  for (int i = 0; i < 600; ++i) alternation += "b|";  // long enough to compile on a thread of its own
  auto long_matched = run("RETURN 'xa' =~ '.*" + alternation + "a)' AS m");
  ASSERT_TRUE(long_matched.has_value()) << long_matched.error().message();
  EXPECT_TRUE(long_matched->rows[0][0].as_bool());
}

// UNWIND of range() goes through the values without building the list:
// the rows and errors of the built list, and a range far larger than memory
// counts until its deadline (or its LIMIT) instead of being refused.
TEST_F(QueryLimits, UnwindOfARangeStreamsItsValues) {
  auto outcome = [](const QueryExpected<executor::QueryResult>& result) {
    if (!result) return "error: " + result.error().message();
    std::string out;
    for (const auto& row : result->rows)
      for (const CypherValue& v : row) out += v.fmt_debug() + " ";
    return out;
  };
  const char* ranges[] = {
      "1, 5",
      "5, 1",
      "5, 1, -2",
      "0, 10, 3",
      "-3, 3, 4",
      "1, 1",
      "9223372036854775800, 9223372036854775807, 3",
      "-9223372036854775807, -9223372036854775808, -1",
      "1, 5, 0",
      "1, null",
      "1, 2.0",
      "'a', 3",
  };
  for (const char* range : ranges) {
    SCOPED_TRACE(range);
    const std::string streamed = outcome(run(fmt::format("UNWIND range({}) AS i RETURN i", range)));
    EXPECT_EQ(streamed, outcome(run(fmt::format("UNWIND [x IN range({}) | x] AS i RETURN i", range))));
  }
  EXPECT_EQ(outcome(run("UNWIND [2, 0, 3] AS n UNWIND range(1, n) AS i RETURN n, i")),
            outcome(run("UNWIND [2, 0, 3] AS n UNWIND [x IN range(1, n) | x] AS i RETURN n, i")));

  frame::set_query_memory_budget(uint64_t{64} << 20);
  auto first = run("UNWIND range(1, 10000000000000) AS i WITH i WHERE i > 3 RETURN i LIMIT 2");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(outcome(first), "Integer(4) Integer(5) ");
  executor::set_query_deadline(std::chrono::milliseconds(200));
  auto counted = run("UNWIND range(1, 10000000000000) AS i RETURN count(i) AS n");
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind(), QueryError::Kind::Timeout) << counted.error().message();
}

}  // namespace
}  // namespace cypher::tests::query_limits_test
