/*
 * Checks LOAD CSV end to end by writing real files, running queries over them and comparing the
 * answers as text. The fixture builds a fresh directory tree for each test and points the import
 * directory at it, so a query path such as 'a.csv' resolves inside that tree. A test writes its
 * files first and then passes queries to run(), which folds rows and errors into one string, so
 * both are checked by plain equality. The deadline test goes below the executor instead: it builds
 * the operator from a hand-made plan and pulls it row by row. The import directory and the memory
 * budget are settings that outlast a query, so they are put back afterwards.
 */
#include "cypher/operators/load_csv/load_csv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/graph/store.h"
#include "core/platform/clock.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/load_csv/csv_reader.h"

namespace cypher::operators::load_csv::tests::load_csv_test {
namespace {

namespace fs = std::filesystem;

// An import directory of its own, with a sibling directory outside it.
class LoadCsvFiles : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side apart, and the remove_all clears
  // what an aborted run with the same id left behind. The directories must exist before a test
  // writes to them, since an ofstream does not create them.
  void SetUp() override {
    root = fs::temp_directory_path() / fmt::format("skelvorn_load_csv_{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "import" / "sub");
    fs::create_directories(root / "outside");
    set_import_directory((root / "import").string());
  }
  void TearDown() override {
    set_import_directory(std::nullopt);
    fs::remove_all(root);
  }

  // Binary mode keeps line ends as given on every platform; the tests rely on exact "\r\n" bytes
  // and on byte offsets in error texts.
  void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // The values of column r, as debug texts, or the error.
  std::string run(const std::string& query) {
    // Each row adds one line taken from its first column, so queries here return a single value. A
    // result without rows gives "", which cannot be mistaken for a failure because that starts
    // with "error: ".
    auto result = executor::run_query(graph, query, {});
    if (!result) return "error: " + result.error().message();
    std::string out;
    for (const auto& record : result->rows) out += record.at(0).fmt_debug() + "\n";
    return out;
  }

  fs::path root;
  core::graph::GraphStore graph;
};

TEST_F(LoadCsvFiles, RecordsBecomeListsOrMapsOfStrings) {
  // The first record ends in CRLF and the others in LF, and both must be accepted. Inside quotes a
  // comma is data and a doubled quote stands for one, so the last record is x,y and say "hi".
  write(root / "import" / "a.csv", "a,b\r\n1,2\n\"x,y\",\"say \"\"hi\"\"\"\n");
  const std::string inside = (root / "import" / "a.csv").string();
  EXPECT_EQ(run("LOAD CSV FROM 'file://" + inside + "' AS r RETURN r"),
            "List([String(\"a\"), String(\"b\")])\nList([String(\"1\"), String(\"2\")])\n"
            "List([String(\"x,y\"), String(\"say \\\"hi\\\"\")])\n");
  EXPECT_EQ(run("LOAD CSV WITH HEADERS FROM 'a.csv' AS r RETURN r"),
            "Map({\"a\": String(\"1\"), \"b\": String(\"2\")})\n"
            "Map({\"a\": String(\"x,y\"), \"b\": String(\"say \\\"hi\\\"\")})\n");
  // With ';' as the terminator the comma is plain text, so "k;v,w" has two fields. The line "x;"
  // ends in an empty field, which must come out as an empty string and not be dropped or turned
  // into null.
  write(root / "import" / "sub" / "semi.csv", "k;v,w\nx;\n");
  EXPECT_EQ(run("LOAD CSV FROM 'sub/semi.csv' AS r FIELDTERMINATOR ';' RETURN r"),
            "List([String(\"k\"), String(\"v,w\")])\nList([String(\"x\"), String(\"\")])\n");
}

TEST_F(LoadCsvFiles, DuplicateHeadersKeepTheLastColumnAndEmptyFilesGiveNothing) {
  write(root / "import" / "dup.csv", "a,a\n1,2\n");
  EXPECT_EQ(run("LOAD CSV WITH HEADERS FROM 'dup.csv' AS r RETURN r"), "Map({\"a\": String(\"2\")})\n");
  // A file of zero bytes has no header record either; WITH HEADERS must answer with no rows rather
  // than an error.
  write(root / "import" / "empty.csv", "");
  EXPECT_EQ(run("LOAD CSV FROM 'empty.csv' AS r RETURN r"), "");
  EXPECT_EQ(run("LOAD CSV WITH HEADERS FROM 'empty.csv' AS r RETURN r"), "");
}

TEST_F(LoadCsvFiles, EveryInputRowReadsItsFileInOrder) {
  write(root / "import" / "one.csv", "1\n");
  write(root / "import" / "two.csv", "2\n3\n");
  // two.csv is listed first so that the expected order 2, 3, 1 follows the input rows and not the
  // file names.
  EXPECT_EQ(run("UNWIND ['two.csv', 'one.csv'] AS f LOAD CSV FROM f AS r RETURN r[0]"),
            "String(\"2\")\nString(\"3\")\nString(\"1\")\n");
  EXPECT_EQ(run("UNWIND [] AS f LOAD CSV FROM f AS r RETURN r"), "");
}

TEST_F(LoadCsvFiles, ErrorsNameTheirCause) {
  write(root / "import" / "ragged.csv", "a,b\n1,2,3\n");
  write(root / "outside" / "secret.csv", "s\n");
  // The link's own path lies inside the import directory while its target does not, so this case
  // passes only if links are resolved before the location is judged.
  fs::create_symlink(root / "outside" / "secret.csv", root / "import" / "link.csv");
  const std::string outside = (root / "outside" / "secret.csv").string();
  struct Case {
    std::string query;
    std::string error;
  };
  const Case cases[] = {
      {"LOAD CSV FROM 'ragged.csv' AS r RETURN r",
       "error: runtime error: LOAD CSV: error reading row: CSV error: record 1 (line: 2, byte: 4): found "
       "record "
       "with 3 fields, but the previous record has 2 fields"},
      {"LOAD CSV FROM 42 AS r RETURN r",
       "error: type error: LOAD CSV FROM expects a string path, got INTEGER"},
      {"LOAD CSV FROM null AS r RETURN r",
       "error: type error: LOAD CSV FROM expects a string path, got NULL"},
      {"LOAD CSV FROM 'missing.csv' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open 'missing.csv': No such file or directory"},
      {"LOAD CSV FROM 'file:///missing.csv' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open 'file:///missing.csv': No such file or directory"},
      {"LOAD CSV FROM 'http://example.com/a.csv' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open 'http://example.com/a.csv': LOAD CSV reads only files "
       "under the import directory ('file:///name.csv' or a path relative to it), not http URLs"},
      {"LOAD CSV FROM '../outside/secret.csv' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open '../outside/secret.csv': '..' is not allowed in a path"},
      {"LOAD CSV FROM '" + outside + "' AS r RETURN r", "error: runtime error: LOAD CSV: cannot open '" +
                                                            outside +
                                                            "': the file is outside the import directory"},
      // A file URL's path is looked for inside the import directory.
      {"LOAD CSV FROM 'file://" + outside + "' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open 'file://" + outside + "': No such file or directory"},
      {"LOAD CSV FROM 'link.csv' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open 'link.csv': the file is outside the import directory"},
      {"LOAD CSV FROM 'sub' AS r RETURN r",
       "error: runtime error: LOAD CSV: cannot open 'sub': not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.query), c.error) << c.query;
}

// A long file stops at the deadline while it is read, long before its last
// row; a short one is read to its end.
TEST_F(LoadCsvFiles, ReadingChecksTheDeadline) {
  // 5000 rows are more than kDeadlineInterval (4096), so a check made once per interval falls due
  // before the file ends, while the two rows of short.csv stay far below it.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  write(root / "import" / "long.csv", text);
  write(root / "import" / "short.csv", "1\n2\n");
  operators::ExecContext ctx;
  // No executor prepares the layout here, so the test itself gives r its slot.
  ctx.declare("r", 0);
  // The deadline is the current clock reading, so it has passed by the time rows are pulled. The
  // scope has to stay alive during the pulls because the deadline is looked up through the context
  // bound to this thread.
  frame::QueryContextScope expired(
      std::make_shared<frame::QueryContext>(ValueMap{}, core::platform::clock::monotonic_nanos()));
  // The number is the count of rows expected; 0 marks the file whose reading must time out.
  for (const auto& [file, rows] : {std::pair{"'long.csv'", 0}, std::pair{"'short.csv'", 2}}) {
    // The operator refers to its plan node, so the plan is declared first and is destroyed after
    // the operator.
    const planner::LogicalPlan plan(
        planner::LogicalPlan::LoadCsv{eval::testing::parse_expr(file), "r", false, std::nullopt,
                                      planner::PlanBox(planner::LogicalPlan::EmptyRow{})});
    const operators::OperatorPtr op = operators::build_operator(plan);
    int pulled_rows = 0;
    PullResult pulled;
    // One pull more than the long file has rows, enough to see the end if no timeout comes. The
    // break leaves the final outcome in `pulled`: an error, or a value holding no row.
    for (int i = 0; i <= 5000; ++i) {
      pulled = op->next(graph, ctx);
      if (!pulled.has_value() || !pulled->has_value()) break;
      ++pulled_rows;
    }
    if (rows == 0) {
      ASSERT_FALSE(pulled.has_value()) << file;
      EXPECT_EQ(pulled.error().kind(), QueryError::Kind::Timeout);
      EXPECT_LT(pulled_rows, 5000);
    } else {
      ASSERT_TRUE(pulled.has_value()) << file << ": " << pulled.error().message();
      EXPECT_EQ(pulled_rows, rows) << file;
    }
  }
}

// The records are handed on as they are read, never held: a file far
// larger than the query's memory budget is counted, filtered, cut short by
// LIMIT and read once per input row; a bad record late in it still fails
// the query.
TEST_F(LoadCsvFiles, AFileLargerThanTheBudgetIsReadThrough) {
  // The rows add up to about 5.8 million bytes against a budget of 4 MiB (4194304 bytes), so
  // holding even the plain text of the file would exceed it.
  std::string text = "id,name,pad\n";
  for (int i = 0; i < 100000; ++i) text += fmt::format("{},name {},{}\n", i, i, std::string(40, 'x'));
  write(root / "import" / "big.csv", text);
  write(root / "import" / "late_ragged.csv", text + "1,2\n");
  struct Case {
    std::string query;
    std::string answer;
  };
  const Case cases[] = {
      {"LOAD CSV WITH HEADERS FROM 'big.csv' AS r RETURN count(*)", "Integer(100000)\n"},
      {"LOAD CSV FROM 'big.csv' AS r RETURN count(r[2])", "Integer(100001)\n"},
      {"LOAD CSV WITH HEADERS FROM 'big.csv' AS r WITH r WHERE r.id ENDS WITH '7' RETURN count(*)",
       "Integer(10000)\n"},
      {"LOAD CSV WITH HEADERS FROM 'big.csv' AS r WITH toInteger(r.id) AS i RETURN sum(i)",
       "Integer(4999950000)\n"},
      {"LOAD CSV WITH HEADERS FROM 'big.csv' AS r RETURN r.name LIMIT 1", "String(\"name 0\")\n"},
      {"UNWIND [1, 2, 3] AS x LOAD CSV WITH HEADERS FROM 'big.csv' AS r RETURN count(*)",
       "Integer(300000)\n"},
      {"LOAD CSV WITH HEADERS FROM 'late_ragged.csv' AS r RETURN count(*)",
       fmt::format("error: runtime error: LOAD CSV: error reading row: CSV error: record 100001 (line: "
                   "100002, byte: {}): found record with 2 fields, but the previous record has 3 fields",
                   text.size())},
  };
  // The loop uses EXPECT and not ASSERT, so a failed comparison still reaches the reset below and
  // later tests do not inherit this budget.
  frame::set_query_memory_budget(uint64_t{4} << 20);
  for (const Case& c : cases) EXPECT_EQ(run(c.query), c.answer) << c.query;
  frame::set_query_memory_budget(0);
}

// LOAD CSV under a WITH makes the projected rows itself; an UNWIND of one
// row in between keeps the general road (a copy of the row per record,
// then the Projection). Both give the same rows, values and errors.
TEST_F(LoadCsvFiles, UnderAProjectionGivesTheProjectionsAnswer) {
  // The rows are chosen for their edges: index 7 lies past the three nodes, -1 counts from the end
  // of the list, 'x' becomes null in toInteger, and w = 0 makes the division projection fail.
  write(root / "import" / "pairs.csv", "src,dst,w\n0,1,5\n2,0,x\n1,7,0\n-1,2,3\n");
  ASSERT_TRUE(executor::run_query(graph, "UNWIND range(0, 2) AS i CREATE (:P {id: i})", {}).has_value());
  // Ordering before collect puts the node with id i at ps[i], so the rows can be told apart by id.
  const std::string collect = "MATCH (p:P) WITH p ORDER BY p.id WITH collect(p) AS ps ";
  const std::string load = "LOAD CSV WITH HEADERS FROM 'pairs.csv' AS row ";
  const std::string projections[] = {
      "WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, toInteger(row.w) AS w "
      "RETURN [a.id, b.id, w]",
      "WITH ps[toInteger(row.src)].id AS a, size(ps) AS n, row RETURN [a, n, row.w]",
      "WITH row.src AS s, ps WHERE toInteger(row.w) > 0 RETURN [s, size(ps)]",
      "WITH 10 / toInteger(row.w) AS q RETURN q",
      "WITH ps[row.src] AS bad RETURN bad",
  };
  for (const std::string& projection : projections) {
    // Error texts are compared like rows. The check for a non-empty answer keeps two empty results
    // from passing as agreement.
    const std::string fused = run(collect + load + projection);
    EXPECT_EQ(fused, run(collect + load + "UNWIND [0] AS once " + projection)) << projection;
    EXPECT_FALSE(fused.empty()) << projection;
  }
}

TEST_F(LoadCsvFiles, NothingIsReadWithoutAnImportDirectory) {
  write(root / "import" / "a.csv", "1\n");
  // The file exists and was reachable until this call, so the error can come only from the missing
  // setting.
  set_import_directory(std::nullopt);
  EXPECT_EQ(run("LOAD CSV FROM 'a.csv' AS r RETURN r"),
            "error: runtime error: LOAD CSV: cannot open 'a.csv': no import directory is configured");
}

}  // namespace
}  // namespace cypher::operators::load_csv::tests::load_csv_test
