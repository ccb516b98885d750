#include "cypher/operators/write/streamed_load.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/operators/load_csv/csv_reader.h"

namespace cypher::operators::write::tests::streamed_load_test {
namespace {

namespace fs = std::filesystem;

// An import directory of its own with a few files: persons with ids 0-9,
// relationships between them, and files that fail half-way.
class StreamedLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("skelvorn_streamed_load_{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root);
    load_csv::set_import_directory(root.string());
    std::string persons = "id,name,age\n";
    for (int i = 0; i < 10; ++i) persons += fmt::format("{},p{},{}\n", i, i, 20 + i);
    write("persons.csv", persons);
    write("knows.csv", "src,dst,since\n0,1,2001\n1,2,2002\n2,0,2003\n3,3,2004\n9,4,2005\n");
    write("plain.csv", "a;b\nc;d\n");
    // Quoted delimiters and line ends, empty fields and a repeated header.
    write("quoted.csv", "id,text,id\n1,\"a,b\",10\n2,\"x\ny\",\n3,\"\",12\n4,,13\n");
    // A duplicate id in record 3, a record of the wrong width in record 5.
    write("dup_then_ragged.csv", "id\n20\n21\n20\n22\n23,x\n");
    write("dup.csv", "id\n20\n21\n20\n22\n");
    write("ragged.csv", "id\n30\n31\n32,x\n");
    // An end that is not in the list in record 3.
    write("far.csv", "src,dst\n0,1\n1,2\n2,99\n3,4\n");
    // The same over many more records than one batch of rows holds.
    std::string ids = "id\n";
    for (int i = 0; i < 5000; ++i) ids += fmt::format("{}\n", i);
    write("many_ids.csv", ids);
    write("many_ids_dup.csv", ids + "1200\n");
    write("many_ids_ragged.csv", ids + "7,x\n" + ids);
    write("many_ids_dup_ragged.csv", ids + "1200\n" + ids + "7,x\n");
    // A repeated id in the first batch of rows, before a record whose row
    // fails to project some batches later.
    write("early_dup_many_ids.csv", "id\n7\n" + ids);
    // Past one batch of rows, for rows that scan what the rows before them
    // wrote (a scan per row: quadratic in the records).
    std::string some_ids = "id\n";
    for (int i = 0; i < 1500; ++i) some_ids += fmt::format("{}\n", i);
    write("some_ids.csv", some_ids);
    std::string some_numbered = "src,dst,n\n";
    for (int i = 0; i < 1500; ++i) some_numbered += fmt::format("{},{},{}\n", i % 10, (i * 3) % 10, i);
    write("some_knows_n.csv", some_numbered);
    std::string knows = "src,dst,since\n";
    for (int i = 0; i < 5000; ++i) knows += fmt::format("{},{},{}\n", i % 10, (i * 7) % 10, 1990 + i % 30);
    write("many_knows.csv", knows);
    write("many_knows_far.csv", knows + "3,10,2000\n" + knows);
    std::string numbered = "src,dst,n\n";
    for (int i = 0; i < 5000; ++i) numbered += fmt::format("{},{},{}\n", i % 10, (i * 3) % 10, i);
    write("many_knows_n.csv", numbered);
  }
  void TearDown() override {
    load_csv::set_import_directory(std::nullopt);
    fs::remove_all(root);
  }

  void write(const std::string& name, std::string_view text) {
    std::ofstream out(root / name, std::ios::binary);
    out << text;
  }

  fs::path root;
};

// A fresh database with the persons of persons.csv (made without LOAD CSV)
// and, when `constrained`, a uniqueness constraint on :Q(id) (nodes are
// then created one at a time, each checked against those before it).
// With `indexed`, an index on :P(id) and that statement run after the
// persons.
std::unique_ptr<core::tx::TxManager> database(bool constrained = true,
                                              const std::optional<std::string>& indexed = std::nullopt) {
  auto manager = std::make_unique<core::tx::TxManager>(core::graph::GraphStore{});
  auto w = manager->begin_write();
  EXPECT_TRUE(executor::run_query(w, "UNWIND range(0, 9) AS i CREATE (:P {id: i})", {}).has_value());
  if (constrained) {
    EXPECT_TRUE(w.create_constraint("u", "Q", "id", core::graph::ConstraintKind::Unique).has_value());
  }
  if (indexed) {
    EXPECT_TRUE(w.create_index("p_id", "P", "id").has_value());
    if (!indexed->empty()) {
      EXPECT_TRUE(executor::run_query(w, *indexed, {}).has_value()) << *indexed;
    }
  }
  w.commit();
  return manager;
}

// The graph as text, ids included: every node and every relationship, sorted.
std::vector<std::string> graph_text(core::tx::TxManager& manager) {
  auto tx = manager.begin_read();
  EXPECT_TRUE(tx.has_value());
  std::vector<std::string> out;
  for (const char* query :
       {"MATCH (n) RETURN id(n) AS i, labels(n) AS l, properties(n) AS p",
        "MATCH (a)-[r]->(b) RETURN id(r) AS i, id(a) AS a, type(r) AS t, properties(r) AS p, id(b) AS b"}) {
    auto result = executor::run_query(*tx, query, {});
    EXPECT_TRUE(result.has_value()) << query;
    if (!result) continue;
    for (const auto& record : result->rows) {
      std::string line;
      for (const auto& value : record) line += executor::value_text(value) + " | ";
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Outcome {
  std::string error;  // empty on success
  executor::QueryStats stats;
  std::vector<std::string> graph;
};

// `text` run in a write transaction of its own on a fresh database, which
// commits when the statement succeeds and rolls back when it fails.
// With `room`, the database's memory limit is that much above what it holds
// before the statement.
Outcome run(const std::string& text, std::optional<uint64_t> room = std::nullopt, bool constrained = true,
            const std::optional<std::string>& indexed = std::nullopt) {
  auto manager = database(constrained, indexed);
  if (room) manager->set_memory_limit(manager->committed_memory_estimate() + *room);
  Outcome out;
  {
    auto w = manager->begin_write();
    auto result = executor::run_query(w, text, {});
    if (result) {
      out.stats = result->stats;
      w.commit();
    } else {
      out.error = result.error().message();
    }
  }
  out.graph = graph_text(*manager);
  return out;
}

// Whether the plan of `text` would run as a stream.
bool streams(const std::string& text, const std::optional<std::string>& indexed = std::nullopt) {
  auto manager = database(true, indexed);
  auto w = manager->begin_write();
  auto prepared = executor::prepare_query(w, text, {});
  EXPECT_TRUE(prepared.has_value()) << text;
  return prepared && write::streamed_load(prepared->plan).has_value();
}

const char* const kCollected =
    "MATCH (p:P) WITH p ORDER BY p.id WITH collect(p) AS ps LOAD CSV WITH HEADERS FROM ";

// The streamed road against the materialised one: each statement (which
// streams) and the same write with its rows counted after it (which does
// not) leave the same graph, ids included, count the same changes and fail
// with the same error, the input's winning over a write's as when every
// record is read before the first write.
TEST_F(StreamedLoad, WritesWhatTheMaterialisedRoadWrites) {
  const std::string statements[] = {
      "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row CREATE (:Q {id: toInteger(row.id), name: row.name, "
      "age: toInteger(row.age)})",
      "LOAD CSV FROM 'plain.csv' AS r FIELDTERMINATOR ';' CREATE (:L {a: r[0], b: r[1]})",
      "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row WITH row WHERE toInteger(row.id) % 3 = 0 "
      "CREATE (n:Q:R {id: toInteger(row.id)})",
      "UNWIND ['persons.csv', 'knows.csv', 'persons.csv'] AS f LOAD CSV FROM f AS r CREATE (:F {f: f, r: r})",
      "MATCH (p:P) WHERE p.id < 2 LOAD CSV WITH HEADERS FROM 'knows.csv' AS row "
      "CREATE (:K {from: p.id, src: row.src})",
      std::string(kCollected) +
          "'knows.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, "
          "toInteger(row.since) AS since CREATE (a)-[:KNOWS {since: since}]->(b)",
      std::string(kCollected) +
          "'knows.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b "
          "CREATE (b)<-[:BACK]-(a)",
      // Nothing to read: an empty input, no records.
      "UNWIND [] AS f LOAD CSV FROM f AS r CREATE (:Never)",
      // A write that fails on record 3, with and without a bad record after it.
      "LOAD CSV WITH HEADERS FROM 'dup.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      "LOAD CSV WITH HEADERS FROM 'dup_then_ragged.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      "LOAD CSV WITH HEADERS FROM 'ragged.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      std::string(kCollected) +
          "'far.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b CREATE "
          "(a)-[:F]->(b)",
      "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row CREATE (:Q {id: toInteger(row.id), bad: {a: 1}})",
      "LOAD CSV WITH HEADERS FROM 'missing.csv' AS row CREATE (:Q)",
      // Rows that read the graph (properties, labels) while the writes go on.
      std::string(kCollected) +
          "'knows.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b "
          "CREATE (a)-[:R {a: a.id, l: labels(b)}]->(b)",
      std::string(kCollected) +
          "'many_knows.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, "
          "row.since AS since WHERE a.id <> b.id CREATE (a)-[:M {since: since, a: a.id}]->(b)",
      // Many batches, and the write's error or the input's far into them.
      "LOAD CSV WITH HEADERS FROM 'many_ids.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      "LOAD CSV WITH HEADERS FROM 'many_ids_dup.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      "LOAD CSV WITH HEADERS FROM 'many_ids_dup_ragged.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      "LOAD CSV WITH HEADERS FROM 'many_ids_ragged.csv' AS row CREATE (:Q {id: toInteger(row.id)})",
      std::string(kCollected) +
          "'many_knows_far.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b "
          "CREATE (a)-[:F]->(b)",
      // Rows that come after a write in the same statement.
      "CREATE (:W) WITH count(*) AS w LOAD CSV WITH HEADERS FROM 'knows.csv' AS row "
      "CREATE (:Q {id: toInteger(row.src) + w})",  // Rows that fail to evaluate in the middle of a batch of
                                                   // writes.
      "LOAD CSV WITH HEADERS FROM 'many_ids.csv' AS row CREATE (:N {id: toInteger(row.id), "
      "r: 1 / (toInteger(row.id) - 3000)})",
      std::string(kCollected) +
          "'many_knows_n.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, "
          "toInteger(row.n) AS n CREATE (a)-[:E {n: n, r: 1 / (n - 3000)}]->(b)",
      // Properties that see the writes before them (so none is batched).
      "LOAD CSV WITH HEADERS FROM 'some_ids.csv' AS row CREATE (:N {id: toInteger(row.id), c: COUNT { (:N) "
      "}})",
      std::string(kCollected) +
          "'some_knows_n.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b "
          "CREATE (a)-[:D {d: size([(a)-[:D]->(x) | x])}]->(b)",
      // Rows that fail to project batches after a failed write, and with
      // no write failing before them.
      "LOAD CSV WITH HEADERS FROM 'early_dup_many_ids.csv' AS row WITH toInteger(row.id) AS id, "
      "1 / (toInteger(row.id) - 4000) AS r CREATE (:Q {id: id, r: r})",
      "LOAD CSV WITH HEADERS FROM 'many_ids.csv' AS row WITH toInteger(row.id) AS id, "
      "1 / (toInteger(row.id) - 4000) AS r CREATE (:N {id: id, r: r})",
      // Records' fields as the workers make them again: quoted, empty,
      // under a repeated header, and files of other headers in one load.
      "LOAD CSV WITH HEADERS FROM 'quoted.csv' AS row CREATE (:T {id: row.id, t: row.text, k: keys(row)})",
      "LOAD CSV FROM 'quoted.csv' AS r CREATE (:T {r: r})",
      "UNWIND ['persons.csv', 'quoted.csv', 'knows.csv'] AS f LOAD CSV WITH HEADERS FROM f AS row "
      "CREATE (:F {f: f, k: keys(row), id: row.id, src: row.src})",
  };
  for (const std::string& statement : statements) {
    ASSERT_TRUE(streams(statement)) << statement;
    const std::string counted = statement + " WITH count(*) AS c RETURN c";
    ASSERT_FALSE(streams(counted)) << counted;
    // Without a constraint the nodes are created a batch at a time too.
    for (const bool constrained : {true, false}) {
      const Outcome streamed = run(statement, std::nullopt, constrained);
      const Outcome materialised = run(counted, std::nullopt, constrained);
      EXPECT_EQ(streamed.error, materialised.error) << statement << constrained;
      EXPECT_TRUE(streamed.stats == materialised.stats) << statement << constrained;
      EXPECT_EQ(streamed.graph, materialised.graph) << statement << constrained;
    }
  }
  // The cases above do reach their writes and their errors.
  EXPECT_EQ(run(statements[0]).stats.nodes_created, 10u);
  EXPECT_EQ(run(statements[5]).stats.relationships_created, 5u);
  EXPECT_NE(run(statements[8]).error.find("already exists"), std::string::npos) << run(statements[8]).error;
  EXPECT_NE(run(statements[9]).error.find("CSV error: record 5"), std::string::npos)
      << run(statements[9]).error;
  EXPECT_NE(run(statements[11]).error.find("expected node"), std::string::npos) << run(statements[11]).error;
  EXPECT_EQ(run(statements[16]).stats.nodes_created, 5000u);
  EXPECT_NE(run(statements[17]).error.find("already exists"), std::string::npos) << run(statements[17]).error;
  EXPECT_NE(run(statements[18]).error.find("CSV error"), std::string::npos) << run(statements[18]).error;
  EXPECT_NE(run(statements[20]).error.find("expected node"), std::string::npos) << run(statements[20]).error;
  for (const size_t i : {26, 27})
    EXPECT_NE(run(statements[i]).error.find("division by zero"), std::string::npos)
        << run(statements[i]).error;
}

// The ends of the relationships looked up through the index, row by row
// and, once the rows are many, through a table of the index's integers:
// each statement (which streams) writes, counts and fails as the same
// write with its rows counted after it (which does not), over indexes that
// hold only integers, a value held twice, a float, a text, a removed node
// and integers past 2^53, with values that are integers, texts, floats,
// null, missing or fail.
TEST_F(StreamedLoad, LooksUpTheEndsAsTheMaterialisedRoadDoes) {
  const std::string usual = "MATCH (a:P {id: toInteger(row.src)}), (b:P {id: toInteger(row.dst)}) ";
  const std::string statements[] = {
      "LOAD CSV WITH HEADERS FROM 'many_knows.csv' AS row " + usual + "CREATE (a)-[:K {s: row.since}]->(b)",
      "LOAD CSV WITH HEADERS FROM 'many_knows.csv' AS row MATCH (a:P {id: toInteger(row.src)}) "
      "MATCH (b:P {id: toInteger(row.dst)}) CREATE (b)<-[:K]-(a)",
      "LOAD CSV WITH HEADERS FROM 'knows.csv' AS row " + usual + "CREATE (a)-[:K]->(b)",
      "LOAD CSV WITH HEADERS FROM 'many_knows_far.csv' AS row " + usual + "CREATE (a)-[:K]->(b)",
      "LOAD CSV WITH HEADERS FROM 'many_knows_n.csv' AS row MATCH (a:P {id: toFloat(row.src)}), "
      "(b:P {id: toInteger(left(row.dst, toInteger(row.n) % 2))}) CREATE (a)-[:K {n: row.n}]->(b)",
      "LOAD CSV WITH HEADERS FROM 'many_knows.csv' AS row MATCH (a:P {id: row.src}), (b:P {id: "
      "toInteger(row.dst)}) CREATE (a)-[:K]->(b)",
      "LOAD CSV WITH HEADERS FROM 'many_knows_n.csv' AS row "
      "MATCH (a:P {id: toInteger(row.src) + 9007199254740990}), (b:P {id: toInteger(row.dst)}) "
      "CREATE (a)-[:K {n: row.n}]->(b)",
      "LOAD CSV WITH HEADERS FROM 'many_knows_n.csv' AS row "
      "MATCH (a:P {id: toInteger(row.src)}), (b:P {id: 1 / (4000 - toInteger(row.n))}) CREATE (a)-[:K]->(b)",
      // Rows whose input writes the nodes they look up (so read on this thread).
      "CREATE (:P {id: 100}) WITH count(*) AS w LOAD CSV WITH HEADERS FROM 'many_knows.csv' AS row "
      "MATCH (a:P {id: toInteger(row.src) * w}), (b:P {id: 100 * w}) CREATE (a)-[:K]->(b)",
  };
  const std::string setups[] = {
      "",
      "MATCH (p:P {id: 6}) REMOVE p.id WITH count(*) AS c MATCH (q:P {id: 5}) DELETE q WITH count(*) AS d "
      "CREATE (:P {id: 3}), (:P {id: 'x'}), (:P {id: 9007199254740993}), (:P {id: 9007199254740992})",
      "CREATE (:P {id: 4.0})",
  };
  for (const std::string& setup : setups) {
    for (const std::string& statement : statements) {
      ASSERT_TRUE(streams(statement, setup)) << statement;
      const std::string counted = statement + " WITH count(*) AS c RETURN c";
      const Outcome streamed = run(statement, std::nullopt, true, setup);
      const Outcome materialised = run(counted, std::nullopt, true, setup);
      EXPECT_EQ(streamed.error, materialised.error) << statement << " | " << setup;
      EXPECT_TRUE(streamed.stats == materialised.stats) << statement << " | " << setup;
      EXPECT_EQ(streamed.graph, materialised.graph) << statement << " | " << setup;
    }
  }
  // The cases above do reach their writes and their errors.
  EXPECT_EQ(run(statements[0], std::nullopt, true, "").stats.relationships_created, 5000u);
  EXPECT_EQ(run(statements[0], std::nullopt, true, setups[1]).stats.relationships_created, 4500u);
  EXPECT_EQ(run(statements[6], std::nullopt, true, setups[1]).stats.relationships_created, 500u);
  EXPECT_EQ(run(statements[8], std::nullopt, true, "").stats.relationships_created, 5000u);
  EXPECT_NE(run(statements[7], std::nullopt, true, "").error.find("division by zero"), std::string::npos);
  EXPECT_EQ(run(statements[4], std::nullopt, true, "").stats.relationships_created, 2500u);
}

// A write the database's memory limit refuses in the middle of the file
// fails where the materialised road fails, with its error.
TEST_F(StreamedLoad, AMemoryLimitStopsItWhereTheMaterialisedRoadStops) {
  const std::string statements[] = {
      "LOAD CSV WITH HEADERS FROM 'many_ids.csv' AS row CREATE (:N {id: toInteger(row.id)})",
      std::string(kCollected) +
          "'many_knows_n.csv' AS row WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, "
          "toInteger(row.n) AS n CREATE (a)-[:E {n: n}]->(b)",
  };
  for (const std::string& statement : statements) {
    for (const bool constrained : {true, false}) {
      // Room for about half of the file.
      const uint64_t room = 2500 * (core::graph::GraphStore::kEdgeBytes + 16);
      const Outcome streamed = run(statement, room, constrained);
      const Outcome materialised = run(statement + " WITH count(*) AS c RETURN c", room, constrained);
      EXPECT_NE(streamed.error.find("memory"), std::string::npos) << streamed.error;
      EXPECT_EQ(streamed.error, materialised.error) << statement << constrained;
      EXPECT_EQ(streamed.graph, materialised.graph) << statement << constrained;
      EXPECT_EQ(streamed.graph, run("RETURN 1", std::nullopt, constrained).graph) << "nothing of it kept";
    }
  }
}

// Only a single CREATE over LOAD CSV (and a WITH on it) whose rows cannot
// see the writes streams.
TEST_F(StreamedLoad, OnlyWritesTheirRowsCannotSeeStream) {
  const std::string load = "LOAD CSV WITH HEADERS FROM 'knows.csv' AS row ";
  const std::pair<std::string, bool> cases[] = {
      {load + "CREATE (:Q {id: row.src})", true},
      {load + "WITH row.src AS s, [x IN [1, 2] | x * 2] AS l CREATE (:Q {id: s, l: l})", true},
      {load + "CREATE (n:Q {id: row.src}) RETURN n", false},
      {load + "CREATE (:Q {id: row.src})-[:T]->(:Q)", false},
      {load + "CREATE (:Q {id: row.src}) CREATE (:R)", false},
      {load + "WITH DISTINCT row CREATE (:Q {id: row.src})", false},
      {load + "MATCH (p:P {id: toInteger(row.src)}) CREATE (p)-[:T]->(p)", false},
      {load + "WITH row, COUNT { (:Q) } AS c CREATE (:Q {id: row.src, c: c})", false},
      {load + "WITH row, [(q:Q)-->() | q.id] AS ids CREATE (:Q {id: row.src, n: size(ids)})", false},
      {load + "WITH row WHERE NOT EXISTS { MATCH (:Q {id: row.src}) } CREATE (:Q {id: row.src})", false},
      {"MATCH (p:P) WITH p LIMIT 1 LOAD CSV FROM CASE WHEN (p)-->() THEN 'a.csv' ELSE 'knows.csv' END "
       "AS r CREATE (:Q)",
       false},
      {load + "MERGE (:Q {id: row.src})", false},
      {"UNWIND [1, 2] AS i CREATE (:Q {id: i})", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(streams(text), expected) << text;
  // The ends looked up through an index, by values that cannot see the
  // writes and with nothing else between.
  const std::pair<std::string, bool> indexed[] = {
      {load + "MATCH (p:P {id: toInteger(row.src)}) CREATE (p)-[:T]->(p)", true},
      {load + "MATCH (p:P {id: toInteger(row.src)}) WHERE p.id > 1 CREATE (p)-[:T]->(p)", false},
      {load + "MATCH (p:P {id: toInteger(row.src)}) CREATE (p)-[:T]->(:Q)", false},
      {load + "MATCH (p:P {id: COUNT { ()-[:T]->() }}) CREATE (p)-[:T]->(p)", false},
      {load + "MATCH (p:P {id: toInteger(row.src)}) CREATE (:Q {id: p.id})", false},
  };
  for (const auto& [text, expected] : indexed) EXPECT_EQ(streams(text, ""), expected) << text;
}

// The rows are not held: a load of far more rows than the query's memory
// budget holds runs within it.
TEST_F(StreamedLoad, RunsWithinABudgetSmallerThanItsRows) {
  std::string persons = "id,name\n";
  for (int i = 0; i < 20000; ++i) persons += fmt::format("{},{}\n", i, std::string(100, 'n'));
  write("many.csv", persons);
  frame::set_query_memory_budget(1u << 20);
  const Outcome streamed = run("LOAD CSV WITH HEADERS FROM 'many.csv' AS row CREATE (:M {id: row.id})");
  frame::set_query_memory_budget(0);
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.stats.nodes_created, 20000u);
}

}  // namespace
}  // namespace cypher::operators::write::tests::streamed_load_test
