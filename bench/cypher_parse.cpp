// Parse throughput over realistic statements, and growth with statement
// length: a statement 100 times longer should take about 100 times as long.
// The same for the whole front end (parse and semantic checks) over wide
// RETURN, ORDER BY, DISTINCT and WITH statements, and for normalisation; the
// complexity fit printed after each family should say N, not N^2.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cypher/parser/parse.h"
#include "cypher/semantic/analyze.h"
#include "cypher/semantic/normalize_query.h"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> statements = {
      "MATCH (a:Person {name: 'Ann'})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.name STARTS WITH 'B' "
      "RETURN a.name AS n, count(DISTINCT b) AS c ORDER BY n DESC SKIP 1 LIMIT 10",
      "MATCH (n:Movie) WHERE n.released >= 1990 AND n.released < 2000 RETURN n.title, n.released",
      "MERGE (n:P {id: $id}) ON CREATE SET n.created = timestamp(), n += $props ON MATCH SET n.seen = n.seen "
      "+ 1",
      "MATCH (u:User)-[:RATED]->(m:Movie)<-[:RATED]-(o:User) WHERE u.id = $uid AND NOT (u)-[:RATED]->(m) "
      "WITH o, count(*) AS overlap ORDER BY overlap DESC LIMIT 25 MATCH (o)-[r:RATED]->(rec:Movie) "
      "RETURN rec.title, avg(r.stars) AS score ORDER BY score DESC",
      "UNWIND $rows AS row CREATE (n:Row {id: row.id, name: toUpper(row.name), tags: [t IN row.tags WHERE t "
      "<> '']})",
      "MATCH p = shortestPath((a:City {name: $from})-[:ROAD*]-(b:City {name: $to})) "
      "RETURN [n IN nodes(p) | n.name] AS route, reduce(d = 0, r IN relationships(p) | d + r.km) AS km",
      "MATCH (n) WHERE EXISTS { MATCH (n)-[:OWNS]->(c:Car) WHERE c.year > 2010 } "
      "RETURN n {.name, .age}, COUNT { (n)--() } AS degree, CASE WHEN n.age > 18 THEN 'adult' ELSE 'minor' "
      "END",
      "CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name)",
  };
  return statements;
}

void BM_ParseCorpus(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& s : corpus()) {
      auto parsed = cypher::parser::parse(s);
      benchmark::DoNotOptimize(parsed);
      bytes += s.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseCorpus);

// One statement of `n` MATCH clauses, each with a pattern, a property map
// and a WHERE: growth in length, not in depth.
void BM_ParseLongStatement(benchmark::State& state) {
  std::string s;
  for (int64_t i = 0; i < state.range(0); ++i)
    s += "MATCH (a" + std::to_string(i) + ":L {k: " + std::to_string(i) + "})-[:R]->(b) WHERE a" +
         std::to_string(i) + ".x > 1 AND b.name CONTAINS 'q' ";
  s += "RETURN 1";
  for (auto _ : state) {
    auto parsed = cypher::parser::parse(s);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseLongStatement)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

// A long flat list of small expressions.
void BM_ParseWideList(benchmark::State& state) {
  std::string s = "RETURN [";
  for (int64_t i = 0; i < state.range(0); ++i) s += "x.p + " + std::to_string(i) + ", ";
  s += "0]";
  for (auto _ : state) {
    auto parsed = cypher::parser::parse(s);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseWideList)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

// Wide statements of n items, each kind a shape that was once quadratic.
std::string wide_statement(int kind, int64_t n) {
  auto list = [n](const char* pattern) {
    std::string out;
    for (int64_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      out += fmt::format(fmt::runtime(pattern), i);
    }
    return out;
  };
  switch (kind) {
    case 0:
      return "MATCH (n) RETURN " + list("n.k{0} AS a{0}") + " ORDER BY " + list("a{0}");
    case 1:
      return "MATCH (n) RETURN DISTINCT " + list("n.k{0} AS a{0}") + " ORDER BY " + list("a{0} DESC");
    case 2:
      return "MATCH (n) WITH n, " + list("count(n.k{0}) AS c{0}") + " ORDER BY " + list("count(n.k{0})") +
             " RETURN n";
    case 3:
      return "MATCH " + list("(v{0})") + " RETURN " + list("[x IN [v{0}] | x] AS l{0}");
    default: {
      std::string s = "MATCH " + list("(v{0})");
      for (int64_t i = 0; i < n; ++i) s += " WITH * ORDER BY v0";
      return s + " RETURN v1";
    }
  }
}

const char* const kWideNames[] = {"return_order_by", "distinct_order_by", "with_aggregates_order_by",
                                  "comprehensions_over_many_names", "with_star_chain"};

// Parse and check one wide statement; state.range(0) is the kind, range(1)
// the number of items.
void BM_CheckWideStatement(benchmark::State& state) {
  const std::string s = wide_statement(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state) {
    auto parsed = cypher::parser::parse(s);
    if (!parsed) state.SkipWithError("parse failed");
    auto checked = cypher::semantic::analyze(parsed->statement, {});
    if (!checked) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(checked);
  }
  state.SetLabel(kWideNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
  state.SetComplexityN(state.range(1));
}

BENCHMARK(BM_CheckWideStatement)
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({0, 100000})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckWideStatement)
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Args({1, 100000})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckWideStatement)
    ->Args({2, 1000})
    ->Args({2, 10000})
    ->Args({2, 100000})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckWideStatement)
    ->Args({3, 1000})
    ->Args({3, 10000})
    ->Args({3, 100000})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckWideStatement)
    ->Args({4, 1000})
    ->Args({4, 10000})
    ->Args({4, 100000})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Normalisation of a long statement: read, checked and rewritten once.
void BM_NormalizeLongStatement(benchmark::State& state) {
  std::string s;
  for (int64_t i = 0; i < state.range(0); ++i)
    s += fmt::format(
        "MATCH (a{0}:L {{k: {0}}})-[:R*1..3]->(b{0}) WHERE a{0}.x > 1.5 AND b{0}.name CONTAINS 'q{0}' ", i);
  s += "RETURN 1";
  for (auto _ : state) {
    auto normalized = cypher::semantic::normalize_query(s, {});
    if (!normalized) state.SkipWithError("normalisation failed");
    benchmark::DoNotOptimize(normalized);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NormalizeLongStatement)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

// A statement of 16 MiB whose error is at byte 9: the rest is never read.
void BM_ParseEarlyError(benchmark::State& state) {
  std::string s = "RETURN 1 RETURN ";
  while (s.size() < (size_t{16} << 20)) s += "n.name + 'long text', ";
  for (auto _ : state) {
    auto parsed = cypher::parser::parse(s);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseEarlyError)->Unit(benchmark::kMicrosecond);

}  // namespace
