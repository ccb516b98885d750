// Parse throughput over realistic statements, and growth with statement
// length: a statement 100 times longer should take about 100 times as long.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cypher/parser/parse.h"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> statements = {
      "MATCH (a:Person {name: 'Ann'})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.name STARTS WITH 'B' "
      "RETURN a.name AS n, count(DISTINCT b) AS c ORDER BY n DESC SKIP 1 LIMIT 10",
      "MATCH (n:Movie) WHERE n.released >= 1990 AND n.released < 2000 RETURN n.title, n.released",
      "MERGE (n:P {id: $id}) ON CREATE SET n.created = timestamp(), n += $props ON MATCH SET n.seen = n.seen + 1",
      "MATCH (u:User)-[:RATED]->(m:Movie)<-[:RATED]-(o:User) WHERE u.id = $uid AND NOT (u)-[:RATED]->(m) "
      "WITH o, count(*) AS overlap ORDER BY overlap DESC LIMIT 25 MATCH (o)-[r:RATED]->(rec:Movie) "
      "RETURN rec.title, avg(r.stars) AS score ORDER BY score DESC",
      "UNWIND $rows AS row CREATE (n:Row {id: row.id, name: toUpper(row.name), tags: [t IN row.tags WHERE t <> '']})",
      "MATCH p = shortestPath((a:City {name: $from})-[:ROAD*]-(b:City {name: $to})) "
      "RETURN [n IN nodes(p) | n.name] AS route, reduce(d = 0, r IN relationships(p) | d + r.km) AS km",
      "MATCH (n) WHERE EXISTS { MATCH (n)-[:OWNS]->(c:Car) WHERE c.year > 2010 } "
      "RETURN n {.name, .age}, COUNT { (n)--() } AS degree, CASE WHEN n.age > 18 THEN 'adult' ELSE 'minor' END",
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

}  // namespace
