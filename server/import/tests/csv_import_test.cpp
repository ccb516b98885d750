/*
 * Checks the CSV imports against values written out by hand. The first tests call the column
 * helpers directly; the others run whole imports on the fixture's database and look at both the
 * answer and the graph, through `rows`. A refusal comes back as the error of an expected, while
 * errors of single rows are listed in an accepted result. Steps within one test share the
 * database, so later counts and flags include what earlier steps left.
 */
#include "server/import/csv_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cypher/executor/run_query.h"
#include "server/import/csv_columns.h"
#include "server/import/tests/import_fixture.h"

namespace server::import::tests::csv_import_test {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Columns and conversions

TEST(CsvColumns, FieldConversionByType) {
  const struct {
    std::string_view type;
    std::string_view field;
    // None stands for a field that gives no value, so that an import leaves the property out
    // rather than failing the row. An empty field gives none, even as a string.
    // 9223372036854775808 is one past the largest 64-bit integer and gives none too, instead of
    // wrapping around to a negative number.
    std::optional<core::PropertyValue> value;
  } cases[] = {
      {"integer", "42", int64_t{42}},
      {"integer", "+7", int64_t{7}},
      {"integer", "-0", int64_t{0}},
      {"integer", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"integer", "9223372036854775808", std::nullopt},
      {"integer", " 5", std::nullopt},
      {"integer", "5 ", std::nullopt},
      {"integer", "+-5", std::nullopt},
      {"integer", "-+5", std::nullopt},
      {"integer", "+", std::nullopt},
      {"integer", "1.5", std::nullopt},
      {"integer", "", std::nullopt},
      {"float", "1.5", 1.5},
      {"float", "-2", -2.0},
      {"float", "+.5", 0.5},
      {"float", "1e3", 1000.0},
      {"float", "INF", std::numeric_limits<double>::infinity()},
      {"float", "-Infinity", -std::numeric_limits<double>::infinity()},
      {"float", "1e", std::nullopt},
      {"float", "abc", std::nullopt},
      {"boolean", "true", true},
      {"boolean", "YES", true},
      {"boolean", "1", true},
      {"boolean", "False", false},
      {"boolean", "no", false},
      {"boolean", "0", false},
      {"boolean", "y", std::nullopt},
      {"boolean", "TRUE ", std::nullopt},
      // Only the exact type names convert; anything else keeps the text.
      {"Integer", "12", core::PropertyValue("12")},
      {"string", " padded ", core::PropertyValue(" padded ")},
      {"whatever", "x", core::PropertyValue("x")},
      {"string", "", std::nullopt},
  };
  // The table has the type first, convert_field takes the field first; both are string views, so
  // swapped arguments would compile.
  for (const auto& c : cases)
    EXPECT_EQ(convert_field(c.field, c.type), c.value) << c.type << " '" << c.field << "'";
  // NaN is unequal to itself, so the table's comparison could not pass for it.
  const auto nan = convert_field("NaN", "float");
  ASSERT_TRUE(nan && nan->get_if<double>());
  EXPECT_TRUE(std::isnan(*nan->get_if<double>()));
}

TEST(CsvColumns, DelimiterAndHeaderOptions) {
  const struct {
    std::string_view json;
    // What the option resolves to. A comma stands in for what is not accepted: a colon, two bars,
    // the name in capitals, and a number, even 9, the code of a tab character.
    char delimiter;
  } delimiters[] = {
      {R"("tab")", '\t'}, {R"("\t")", '\t'}, {R"(";")", ';'},   {R"("|")", '|'}, {R"(",")", ','},
      {R"(":")", ','},    {R"("||")", ','},  {R"("TAB")", ','}, {R"(9)", ','},   {R"(null)", ','},
  };
  for (const auto& d : delimiters) {
    const json::value v = json::parse(d.json);
    EXPECT_EQ(resolve_delimiter(&v), d.delimiter) << d.json;
  }
  EXPECT_EQ(resolve_delimiter(nullptr), ',');
  // Only a JSON false turns the header row off. The text "false" and the number 0 are not booleans
  // and keep it, as a missing member does.
  const json::value f = false, t = true, text = "false", zero = 0;
  EXPECT_FALSE(resolve_skip_header(&f));
  EXPECT_TRUE(resolve_skip_header(&t));
  EXPECT_TRUE(resolve_skip_header(&text));
  EXPECT_TRUE(resolve_skip_header(&zero));
  EXPECT_TRUE(resolve_skip_header(nullptr));
}

TEST(CsvColumns, MappingsByHeaderOrPosition) {
  const HeaderIndex headers = header_index({"id", "name", "id"});
  const json::value columns = json::parse(R"([
    {"name": "id", "type": "integer"},
    {"name": "name", "property": "title"},
    {"name": "2"},
    {"name": "+1", "property": "again", "type": 5},
    {"name": "missing"},
    {"name": "word", "property": ""},
    {"property": "nameless"},
    {"name": "18446744073709551616"},
    "not an object"
  ])");
  const auto mappings = build_column_mappings(&columns, headers);
  // Four of the nine entries stay. A name that is no header is tried as a position, so "2" gives
  // column 2 and "+1" column 1. "missing" is neither, and 18446744073709551616 is 2^64, one past
  // the largest 64-bit position. A column without a property takes its name, and a type that is
  // not a string, here 5, counts as "string".
  ASSERT_EQ(mappings.size(), 4u);
  // A repeated header maps to its last position.
  EXPECT_EQ(mappings[0].property, "id");
  EXPECT_EQ(mappings[0].type, "integer");
  EXPECT_EQ(mappings[0].column, 2u);
  EXPECT_EQ(mappings[1].property, "title");
  EXPECT_EQ(mappings[1].type, "string");
  EXPECT_EQ(mappings[1].column, 1u);
  EXPECT_EQ(mappings[2].property, "2");
  EXPECT_EQ(mappings[3].property, "again");
  EXPECT_EQ(mappings[3].type, "string");
  EXPECT_EQ(mappings[3].column, 1u);

  // Both entries on column 2 go, "id" by its header and "2" by its position; the two on column 1
  // stay. The last check also counts two, but other ones: "2" and "+1".
  const uint64_t excluded[] = {2};
  EXPECT_EQ(build_column_mappings(&columns, headers, excluded).size(), 2u);
  // Without a header row only positions name columns.
  EXPECT_EQ(build_column_mappings(&columns, {}).size(), 2u);
}

TEST(CsvColumns, EndpointKeyTexts) {
  const struct {
    core::PropertyValue value;
    // Numbers of different kinds can meet in one text: 2.0 and the integer 2 both give "2", so
    // either is found by a field "2". 1e20 is written out in 21 digits; being past 64 bits, it is
    // held in the index as text, not as a number.
    std::optional<std::string> text;
  } cases[] = {
      {true, "true"},
      {int64_t{7}, "7"},
      {int64_t{-12}, "-12"},
      {2.0, "2"},
      {1.5, "1.5"},
      {0.0000001, "0.0000001"},
      {1e20, "100000000000000000000"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"key", "key"},
      {core::PropertyValue(), std::nullopt},
      {core::PropertyList{int64_t{1}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_key_text(c.value), c.text) << c.value.type_name();
}

// --- Imports against a database

class CsvImportTest : public testing_support::ImportTest {
 protected:
  // Commits its own transaction, so an import started afterwards sees the data. A failing
  // ASSERT_TRUE leaves only this helper, before the commit.
  void write(std::string_view query) {
    auto tx = db->tx_manager->begin_write();
    ASSERT_TRUE(cypher::executor::run_query(tx, query, {}));
    tx.commit();
  }

  std::expected<CsvNodeResult, Refusal> nodes(std::string_view body) {
    return import_csv_nodes(*registry, json::parse(body));
  }
  std::expected<CsvEdgeResult, Refusal> edges(std::string_view body) {
    return import_csv_edges(*registry, json::parse(body));
  }
};

std::vector<uint64_t> error_rows(const std::vector<RowError>& errors) {
  std::vector<uint64_t> out;
  for (const auto& e : errors) out.push_back(e.row);
  return out;
}

TEST_F(CsvImportTest, NodesWithTypedColumns) {
  auto r = nodes(R"({"csv": "name,age\nann,31\nbob,abc\ncid,7\n", "label": "  Person ",
                     "columns": [{"name": "name"}, {"name": "age", "type": "integer"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_created, 3u);
  // Three names and two ages: "abc" is no integer, so bob is created without an age and no error
  // is listed.
  EXPECT_EQ(r->properties_set, 5u);
  EXPECT_THAT(r->errors, IsEmpty());
  EXPECT_TRUE(db->dirty);
  EXPECT_THAT(rows("MATCH (n) RETURN labels(n), n.name, n.age ORDER BY n.name"),
              ElementsAre("[\"Person\"] | \"ann\" | 31", "[\"Person\"] | \"bob\" | null",
                          "[\"Person\"] | \"cid\" | 7"));
}

TEST_F(CsvImportTest, NodeOptionsAndRepeatedProperties) {
  // Tab-separated, no header, columns by position; a quoted field keeps the
  // delimiter and a line break; two columns mapped to one property: the
  // later wins and both count.
  auto r = nodes(R"({"csv": "1\t\"a\tb\nc\"\t2.5\n2\tplain\t\n", "label": "T", "delimiter": "tab",
                     "skip_header": false,
                     "columns": [{"name": "0", "property": "k", "type": "integer"},
                                 {"name": "2", "property": "k", "type": "float"},
                                 {"name": "1", "property": "s"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_created, 2u);
  // Row 1 sets k twice (1, then 2.5) and s once; row 2 sets k and s once each, as its last field
  // is empty: 3 + 2. The empty field does not clear k, so the 2 from the first column remains.
  EXPECT_EQ(r->properties_set, 5u);
  EXPECT_THAT(rows("MATCH (n:T) RETURN n.s, n.k ORDER BY n.s"),
              ElementsAre("\"a\tb\nc\" | 2.5", "\"plain\" | 2"));
}

TEST_F(CsvImportTest, NodeRequestRefusals) {
  // The bodies grow from empty to complete and the first thing lacking is the one reported, so the
  // table also pins the order of the checks. A label of a plain space, a no-break space and an em
  // space counts as empty.
  const struct {
    std::string_view body;
    unsigned status;
    std::string_view message;
  } cases[] = {
      {R"([])", 400, "missing 'csv' field"},
      {R"({"csv": 5})", 400, "missing 'csv' field"},
      {R"({"csv": "a"})", 400, "missing or empty 'label' field"},
      {R"({"csv": "a", "label": " \u00a0\u2003"})", 400, "missing or empty 'label' field"},
      {R"({"csv": "a", "label": "L"})", 400, "missing or empty 'columns' array"},
      {R"({"csv": "a", "label": "L", "columns": []})", 400, "missing or empty 'columns' array"},
      {R"({"csv": "a", "label": "L", "columns": {}})", 400, "missing or empty 'columns' array"},
      // Unusable columns are refused before the database is looked up.
      {R"({"csv": "a\n1", "label": "L", "columns": [{"name": "b"}, {"name": "x"}], "database": "none"})", 400,
       "no valid column mappings"},
      {R"({"csv": "a\n1", "label": "L", "columns": [{"name": "a"}], "database": "none"})", 404,
       "database 'none' not found"},
  };
  for (const auto& c : cases) {
    auto r = nodes(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // The header row is read before the columns are resolved; the reader
  // refuses bytes that are not UTF-8 (only a caller that skips JSON's own
  // check can hand them over).
  const json::value bad_header = {
      {"csv", "a\xff,b\n1,2\n"}, {"label", "L"}, {"columns", json::array{{{"name", "a"}}}}};
  auto header = import_csv_nodes(*registry, bad_header);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().status, 400u);
  EXPECT_THAT(header.error().message, ::testing::StartsWith("CSV header error: "));

  // A database given as a number or null is the default one.
  auto r = nodes(R"({"csv": "a\n1", "label": "L", "columns": [{"name": "a"}], "database": null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_created, 1u);

  db->read_only = true;
  auto refused = nodes(R"({"csv": "a\n1", "label": "L", "columns": [{"name": "a"}]})");
  // Reset before the assertions, so that the entry is writable again whatever they find; a failing
  // ASSERT would leave the test at once.
  db->read_only = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403u);
  EXPECT_EQ(refused.error().message, "database 'movies' is read-only");
  // The one node is from the request with the null database; the refused ones added nothing.
  EXPECT_THAT(rows("MATCH (n) RETURN count(n)"), ElementsAre("1"));
}

TEST_F(CsvImportTest, RowErrorsAreReportedAndTheRestImported) {
  auto r = nodes(R"({"csv": "a,b\n1,x\n2\n3,y,z\n4,w\n", "label": "L",
                     "columns": [{"name": "a", "type": "integer"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes_created, 2u);
  // Data rows count from 1 after the header. The header has two fields, so row 2 with one and row
  // 3 with three are errors, while row 4 is still read and created.
  EXPECT_THAT(error_rows(r->errors), ElementsAre(2, 3));
  EXPECT_THAT(r->errors[1].error, ::testing::HasSubstr("3 fields"));
  EXPECT_THAT(rows("MATCH (n:L) RETURN n.a ORDER BY n.a"), ElementsAre("1", "4"));

  // No rows at all: nothing written, the database stays unchanged.
  db->dirty = false;
  // The column goes by its position: an empty text has no header, and a name that is neither
  // header nor position would have the request refused for want of a valid mapping.
  auto empty = nodes(R"({"csv": "", "label": "L", "columns": [{"name": "0"}]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nodes_created, 0u);
  EXPECT_THAT(empty->errors, IsEmpty());
  EXPECT_FALSE(db->dirty);
}

TEST_F(CsvImportTest, TheHundredAndFirstErrorStopsTheImport) {
  // Good rows between bad ones: every good row read before the 101st error
  // is kept, nothing after it is read.
  std::string csv = "a,b\\n";
  // The i-th good row is data row 2i - 1 and the i-th bad one is 2i. The 101st error is thus row
  // 202, with 101 good rows before it. The doubled backslash puts a JSON escape into the body; a
  // bare line end inside a JSON string would not parse.
  for (int i = 1; i <= 150; ++i) csv += fmt::format("{},ok\\nbad{}\\n", i, i);
  auto r = nodes(
      fmt::format(R"({{"csv": "{}", "label": "L", "columns": [{{"name": "a", "type": "integer"}}]}})", csv));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->errors.size(), kMaxRowErrors);
  EXPECT_EQ(r->errors.back().row, 202u);
  EXPECT_EQ(r->nodes_created, 101u);
  EXPECT_THAT(rows("MATCH (n:L) RETURN count(n), max(n.a)"), ElementsAre("101 | 101"));
}

// A full batch is committed only when a row follows it: exactly 10,000
// rows are one transaction, not one and an empty one.
TEST_F(CsvImportTest, RowsAreCommittedInBatchesOfTenThousand) {
  const struct {
    int rows;
    // The rows divided by 10,000, rounded up: 25,000 rows are two full batches and one of 5,000.
    uint64_t commits;
  } cases[] = {{1, 1}, {9'999, 1}, {10'000, 1}, {10'001, 2}, {20'000, 2}, {25'000, 3}};
  for (const auto& c : cases) {
    std::string csv = "n\\n";
    for (int i = 0; i < c.rows; ++i) csv += std::to_string(i) + "\\n";
    // The cases share one database, so commits are measured as a difference; the label carries the
    // row count to keep the nodes of the cases apart.
    const uint64_t before = db->tx_manager->graph_version();
    auto r =
        nodes(fmt::format(R"({{"csv": "{}", "label": "B{}", "columns": [{{"name": "n"}}]}})", csv, c.rows));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nodes_created, uint64_t(c.rows));
    EXPECT_EQ(db->tx_manager->graph_version() - before, c.commits) << c.rows << " rows";
    EXPECT_EQ(r->transactions, c.commits) << c.rows << " rows";
  }
  // No row at all: nothing is committed.
  auto r = nodes(R"({"csv": "n\n", "label": "Empty", "columns": [{"name": "n"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transactions, 0u);
}

// A large import commits every 10,000 rows; its last commit lays the
// relationship lists out tightly, as one large transaction's would.
TEST_F(CsvImportTest, ALargeEdgeImportLeavesTheListsTight) {
  write("UNWIND range(0, 999) AS i CREATE (:P {id: i})");
  std::string csv = "a,b\\n";
  // Every node is the source of 100 relationships, ten in each batch of 10,000, so its list grows
  // over ten commits. For node 7, e = 7, 1007, 2007 and so on give the targets 49, 50, 51 up to
  // 148, so its targets are all different.
  for (int e = 0; e < 100'000; ++e) csv += fmt::format("{},{}\\n", e % 1000, (e * 7 + e / 1000) % 1000);
  auto r = edges(fmt::format(R"({{"csv": "{}", "edge_type": "T",
                                   "source": {{"label": "P", "column": "a", "property": "id"}},
                                   "target": {{"label": "P", "column": "b", "property": "id"}}}})",
                             csv));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->edges_created, 100'000u);
  // 100,000 rows end on a full batch: ten commits and no empty eleventh.
  EXPECT_EQ(r->transactions, 10u);
  uint64_t unused = 0;
  db->tx_manager->inspect_store([&](const core::graph::GraphStore& s) {
    // Counts the entries beyond the reserved ones, outgoing and incoming together, so a gap left
    // in either direction shows.
    unused = s.out_adjacency().entries().size() - s.out_adjacency().reserved() +
             s.in_adjacency().entries().size() - s.in_adjacency().reserved();
  });
  EXPECT_EQ(unused, 0u);
  EXPECT_THAT(rows("MATCH (:P {id: 7})-[t:T]->() RETURN count(t)"), ElementsAre("100"));
}

TEST_F(CsvImportTest, EdgesBetweenNodesFoundByKeyText) {
  write(
      "CREATE (:Person {id: 1, name: 'ann'}), (:Person {id: 7, name: 'bob'}), (:Person {id: 'x'}), "
      "(:Person {name: 'no id'}), (:City {code: 2.0}), (:City {code: 1.5})");
  auto r = edges(R"({"csv": "from,to,since,weight\n1,7,2020,0.5\n7,7,2021,1\n07,1,1,1\n7 ,1,1,1\nx,1,3,3\n",
                     "edge_type": " KNOWS ",
                     "source": {"label": "Person", "column": "from", "property": "id"},
                     "target": {"label": "Person", "column": " to", "property": "id"},
                     "columns": [{"name": "since", "type": "integer"}, {"name": "weight", "type": "float"},
                                 {"name": "from", "property": "leaked"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->edges_created, 3u);
  // Three relationships with two properties each. The third mapping names the source's key column
  // and sets nothing, so k.leaked is null below.
  EXPECT_EQ(r->properties_set, 6u);
  // Names in the request are trimmed, as " KNOWS " and " to" show, but keys in the CSV are not: "7
  // " finds no node, and neither does "07", since texts are compared, not numbers.
  EXPECT_THAT(error_rows(r->errors), ElementsAre(3, 4));
  EXPECT_EQ(r->errors[0].error, "source node not found: '07'");
  EXPECT_EQ(r->errors[1].error, "source node not found: '7 '");
  EXPECT_THAT(
      rows("MATCH (a)-[k:KNOWS]->(b) RETURN a.id, b.id, k.since, k.weight, k.leaked ORDER BY k.since"),
      ElementsAre("\"x\" | 1 | 3 | 3.0 | null", "1 | 7 | 2020 | 0.5 | null", "7 | 7 | 2021 | 1.0 | null"));

  // Floats are found by their shortest text; the target's own table.
  auto cities =
      edges(R"({"csv": "1\t2.0\n1\t1.50\n", "delimiter": "tab", "skip_header": false, "edge_type": "IN",
                          "source": {"label": "Person", "column": "0", "property": "id"},
                          "target": {"label": "City", "column": "1", "property": "code"}})");
  ASSERT_TRUE(cities);
  // The stored 2.0 has the key text "2" and 1.5 has "1.5", so neither "2.0" nor "1.50" finds its
  // city. Without a header the first line is row 1.
  EXPECT_EQ(cities->edges_created, 0u);
  EXPECT_THAT(error_rows(cities->errors), ElementsAre(1, 2));
  EXPECT_EQ(cities->errors[0].error, "target node not found: '2.0'");
  auto found = edges(R"({"csv": "1,2\n7,1.5\n", "skip_header": false, "edge_type": "IN",
                         "source": {"label": "Person", "column": "0", "property": "id"},
                         "target": {"label": "City", "column": "1", "property": "code"}})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->edges_created, 2u);
  EXPECT_THAT(rows("MATCH (a)-[:IN]->(c) RETURN a.id, c.code ORDER BY a.id"),
              ElementsAre("1 | 2.0", "7 | 1.5"));
}

TEST_F(CsvImportTest, EdgeRowErrors) {
  write("CREATE (:P {k: 'a'}), (:P {k: 'b'})");
  auto r = edges(R"({"csv": "s,t\n,\na,\n,b\nz,b\na,z\nb,a\n", "edge_type": "R",
                     "source": {"label": "P", "column": "s", "property": "k"},
                     "target": {"label": "P", "column": "t", "property": "k"}})");
  ASSERT_TRUE(r);
  // Only b to a has both ends. The first row lacks both keys and names the source alone, which is
  // checked first.
  EXPECT_EQ(r->edges_created, 1u);
  std::vector<std::string> texts;
  for (const auto& e : r->errors) texts.push_back(fmt::format("{}: {}", e.row, e.error));
  EXPECT_THAT(texts, ElementsAre("1: empty source key", "2: empty target key", "3: empty source key",
                                 "4: source node not found: 'z'", "5: target node not found: 'z'"));

  // A label no node carries: every row fails, the answer is still a result.
  auto none = edges(R"({"csv": "s,t\na,b\n", "edge_type": "R",
                        "source": {"label": "Nobody", "column": "s", "property": "k"},
                        "target": {"label": "P", "column": "t", "property": "k"}})");
  // An unknown label is not refused, unlike a property name the database does not have; `k` exists
  // here through the P nodes.
  ASSERT_TRUE(none);
  EXPECT_THAT(error_rows(none->errors), ElementsAre(1));
  EXPECT_EQ(none->errors[0].error, "source node not found: 'a'");
}

TEST_F(CsvImportTest, EdgeRequestRefusals) {
  // Both P nodes have the key text "1", so P cannot be an end by k. The Q node is unambiguous and
  // serves wherever an end has to be valid.
  write("CREATE (:P {k: 1}), (:P {k: 1.0}), (:Q {k: 2})");
  const std::string_view ends = R"("source": {"label": "Q", "column": "s", "property": "k"},
                                   "target": {"label": "Q", "column": "t", "property": "k"})";
  const struct {
    // The source is checked before the target, and within an end the label, then the column, then
    // the property. A source that is a text fails like an object without a label. With skip_header
    // false the first line is data, so the name s finds no column. The duplicate is refused
    // although its CSV has no data rows.
    std::string body;
    unsigned status;
    std::string_view message;
  } cases[] = {
      {R"({"edge_type": "R"})", 400, "missing 'csv' field"},
      {R"({"csv": "", "edge_type": "  "})", 400, "missing or empty 'edge_type' field"},
      {R"({"csv": "", "edge_type": "R"})", 400, "missing 'source' field"},
      {R"({"csv": "", "edge_type": "R", "source": "P"})", 400, "source.label is required"},
      {R"({"csv": "", "edge_type": "R", "source": {"label": "P", "property": "k"}})", 400,
       "source.column is required"},
      {R"({"csv": "", "edge_type": "R", "source": {"label": "P", "column": "s", "property": " "}})", 400,
       "source.property is required"},
      {R"({"csv": "", "edge_type": "R", "source": {"label": "P", "column": "s", "property": "k"}})", 400,
       "missing 'target' field"},
      {R"({"csv": "", "edge_type": "R", "source": {"label": "P", "column": "s", "property": "k"},
           "target": {"label": "P", "column": "t"}})",
       400, "target.property is required"},
      {fmt::format(R"({{"csv": "s,t\n", "edge_type": "R", "skip_header": false, {}}})", ends), 400,
       "source column 's' not found in CSV headers"},
      {fmt::format(R"({{"csv": "s,x\n", "edge_type": "R", {}}})", ends), 400,
       "target column 't' not found in CSV headers"},
      {fmt::format(R"({{"csv": "s,t\n", "edge_type": "R", "database": "other", {}}})", ends), 404,
       "database 'other' not found"},
      {R"({"csv": "s,t\n", "edge_type": "R", "source": {"label": "Q", "column": "s", "property": "nokey"},
           "target": {"label": "Q", "column": "t", "property": "k"}})",
       400, "property 'nokey' not found in database"},
      // 1 and 1.0 have one key text.
      {R"({"csv": "s,t\n", "edge_type": "R", "source": {"label": "Q", "column": "s", "property": "k"},
           "target": {"label": "P", "column": "t", "property": "k"}})",
       400, "duplicate value '1' for P.k"},
  };
  for (const auto& c : cases) {
    auto r = edges(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  EXPECT_THAT(rows("MATCH ()-[r]->() RETURN count(r)"), ElementsAre("0"));
}

}  // namespace
}  // namespace server::import::tests::csv_import_test
