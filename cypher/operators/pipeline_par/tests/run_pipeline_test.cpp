#include "cypher/operators/pipeline_par/run_pipeline.h"

#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"

namespace cypher::operators::pipeline_par::tests::run_pipeline_test {
namespace {

TEST(RunPipeline, ChunkLengths) {
  struct Case {
    size_t ids, threads, depth, chunk;
  };
  const Case cases[] = {
      {100'000, 8, 1, 12'500},      // about one chunk per thread
      {1'000'000, 8, 1, 65'536},    // four per thread, but never below the morsel size
      {10'000'000, 8, 1, 312'501},  // four per thread
      {524'288, 8, 0, 65'536},      // at t × morsel size: still one per thread
      {524'289, 8, 1, 65'536},      // just past it
      {5, 8, 1, 1},                 // fewer ids than threads
      {100'000, 1, 4, 25'001},      // one thread: still four chunks
      {40'000, 4, 3, 4'096},        // deeper chains have smaller morsels
      {40'000, 4, 4, 2'501},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pipeline_chunk_length(c.ids, c.threads, morsel_size_for_depth(c.depth)), c.chunk)
        << c.ids << " ids, " << c.threads << " threads, depth " << c.depth;
  EXPECT_EQ(morsel_size_for_depth(2), 16384u);
  EXPECT_EQ(morsel_size_for_depth(7), 2048u);
}

// Which chains are pipelines, how deep they are, and the limit the merge
// cuts to.
TEST(PipelineMatch, ChainsDepthsAndLimits) {
  core::graph::GraphStore graph;
  ValueMap params;
  params.emplace("p", CypherValue(int64_t{4}));
  params.emplace("neg", CypherValue(int64_t{-1}));
  params.emplace("text", CypherValue("4"));
  executor::QueryScope scope(params);
  struct Case {
    const char* text;
    bool pipeline;
    uint64_t depth;
    std::optional<uint64_t> limit;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN n", true, 0, std::nullopt},
      {"MATCH (n:L) WHERE n.x > 1 RETURN n.x AS x LIMIT 7", true, 0, 7},
      {"MATCH (n) RETURN n LIMIT $p", true, 0, 4},
      {"MATCH (n) RETURN n LIMIT $neg", true, 0, std::nullopt},
      {"MATCH (n) RETURN n LIMIT $text", true, 0, std::nullopt},
      {"MATCH (a)-->(b) RETURN b", true, 1, std::nullopt},
      {"MATCH (a)-->(b)-->(c) RETURN c", false, 2, std::nullopt},
      {"MATCH (a)-->(b)-->(c) RETURN DISTINCT c", true, 2, std::nullopt},
      {"MATCH (a)-->(b)-->(c)-->(d) RETURN DISTINCT d", true, 3, std::nullopt},
      {"MATCH (n) RETURN n SKIP 1", false, 0, std::nullopt},
      {"MATCH (n) RETURN count(n) AS c", false, 0, std::nullopt},
      {"RETURN 1 AS x", false, 0, std::nullopt},
      {"MATCH (n) WITH n LIMIT 3 WHERE n.x > 1 RETURN n", true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto planned = executor::plan_query(graph, c.text, {.optimize = false});
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    const planner::LogicalPlan& plan = planned->plan;
    EXPECT_EQ(match_pipeline(plan).has_value(), c.pipeline);
    EXPECT_EQ(pipeline_depth(plan), c.depth);
    EXPECT_EQ(find_pipeline_limit(plan), c.limit);
  }
}

}  // namespace
}  // namespace cypher::operators::pipeline_par::tests::run_pipeline_test
