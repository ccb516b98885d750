#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/tests/build_paths.h"
#include "cypher/ast/debug_form.h"
#include "cypher/parser/parse.h"
#include "cypher/procedure/procedure_registry.h"
#include "cypher/semantic/analyze.h"
#include "cypher/semantic/normalize_query.h"
#include "cypher/tests/scenario/gherkin.h"

namespace cypher::semantic::tests::normalize_query_test {
namespace {

// The normalised text followed by the values' debug texts: "text | Integer(30), String("x")".
std::string normalized(std::string_view text) {
  auto result = normalize_query(text, {});
  if (!result) return "error: " + result.error().message();
  std::string out = result->text + " |";
  for (size_t i = 0; i < result->values.size(); ++i)
    out += (i == 0 ? " " : ", ") + result->values[i].fmt_debug();
  return out;
}

// The compile-time error of a text (parse, then the semantic checks), or
// none.
std::optional<QueryError> compile_error(std::string_view text) {
  auto parsed = parser::parse(text);
  if (!parsed) return parsed.error();
  auto checked = semantic::analyze(parsed->statement, {});
  if (!checked) return checked.error();
  return std::nullopt;
}

TEST(NormalizeQueryTest, ReplacesLiterals) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n) WHERE n.age > 30 RETURN n.name, 'x'",
       R"(MATCH (n) WHERE n.age > $__sp0 RETURN n.name, $__sp1 | Integer(30), String("x"))"},
      {"MATCH (a)-[*1..3]->(b) RETURN b LIMIT 10",
       "MATCH (a)-[*1..3]->(b) RETURN b LIMIT $__sp0 | Integer(10)"},
      {"RETURN 1.5, -2", "RETURN $__sp0, -$__sp1 | Float(1.5), Integer(2)"},
      {"RETURN -9223372036854775808", "RETURN -9223372036854775808 |"},
      {"RETURN 0x1F, 0o17, 1.50", "RETURN $__sp0, $__sp1, $__sp2 | Integer(31), Integer(15), Float(1.5)"},
      {"RETURN 'it''s', \"a\\tb\"", R"(RETURN $__sp0, $__sp1 | String("it's"), String("a\tb"))"},
      // Slice bounds are expressions like any other.
      {"WITH [1] AS xs RETURN xs[2..5], xs[..3]",
       "WITH [$__sp0] AS xs RETURN xs[$__sp1..$__sp2], xs[..$__sp3] | Integer(1), Integer(2), Integer(5), "
       "Integer(3)"},
      {"UNWIND $p AS n RETURN $p1, n AS `n42` // 42\n /* 7 */",
       "UNWIND $p AS n RETURN $p1, n AS `n42` // 42\n /* 7 */ |"},
      {"", " |"},
      {"  return   1  ", "  return   $__sp0   | Integer(1)"},
      {"EXPLAIN RETURN 1", "EXPLAIN RETURN $__sp0 | Integer(1)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized(text), expected) << text;
  EXPECT_EQ(normalized("RETURN 'open"), "error: syntax error at position 7: unterminated string literal");
  EXPECT_EQ(normalized("RETURN 1 /* open"), "error: syntax error at position 9: unterminated block comment");
}

// Equal values share one parameter, so expressions equal in the original
// stay equal: an aggregate sorted on is still the projected one.
TEST(NormalizeQueryTest, EqualValuesShareOneParameter) {
  EXPECT_EQ(normalized("RETURN 1, 1.0, '1', 1, 2, 1.0"),
            R"(RETURN $__sp0, $__sp1, $__sp2, $__sp0, $__sp3, $__sp1 | Integer(1), Float(1.0), String("1"), )"
            "Integer(2)");
  EXPECT_EQ(normalized("RETURN 0x10, 16, 0o20"), "RETURN $__sp0, $__sp0, $__sp0 | Integer(16)");
  const char* text = "MATCH (n) WITH sum(n.x + 1) AS s ORDER BY sum(n.x + 1) RETURN s";
  ASSERT_FALSE(compile_error(text));
  auto result = normalize_query(text, {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(compile_error(result->text)) << result->text;
}

// Hop counts and the field terminator are read as literals, not as
// expressions, so they stay as written.
TEST(NormalizeQueryTest, KeepsWhatTheParserReadsAsLiterals) {
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (a)-[*2]->(b) RETURN b", "MATCH (a)-[*2]->(b) RETURN b |"},
      {"MATCH (a)<-[r:T|S *3]-(b) RETURN b", "MATCH (a)<-[r:T|S *3]-(b) RETURN b |"},
      {"MATCH (a)-[r*2 {w: 2 * 3}]-(b) RETURN 2 * b.x",
       "MATCH (a)-[r*2 {w: $__sp0 * $__sp1}]-(b) RETURN $__sp0 * b.x | Integer(2), Integer(3)"},
      {"MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p",
       "MATCH p = shortestPath((a)-[*..5]-(b)) RETURN p |"},
      {"RETURN [x IN [1, 2] | x * 2]",
       "RETURN [x IN [$__sp0, $__sp1] | x * $__sp1] | Integer(1), Integer(2)"},
      {"LOAD CSV FROM 'f.csv' AS row FIELDTERMINATOR ';' RETURN row",
       R"(LOAD CSV FROM $__sp0 AS row FIELDTERMINATOR ';' RETURN row | String("f.csv"))"},
      {"LOAD CSV FROM 'f.csv' AS row fieldTerminator '\\t' RETURN row",
       R"(LOAD CSV FROM $__sp0 AS row fieldTerminator '\t' RETURN row | String("f.csv"))"},
      // A pattern predicate is read as an expression first and then again as
      // a pattern; its map values stay expressions.
      {"MATCH (a) WHERE ({k: 1})-[*2]->(a) RETURN a",
       "MATCH (a) WHERE ({k: $__sp0})-[*2]->(a) RETURN a | Integer(1)"},
      // A word written right after a literal does not run on into the
      // parameter's name.
      {"RETURN 'x'AS y, 1AS z", R"(RETURN $__sp0 AS y, $__sp1 AS z | String("x"), Integer(1))"},
      {"MATCH (n) WHERE n.a='x'AND n.b=1.5OR n.c=2 RETURN n",
       R"(MATCH (n) WHERE n.a=$__sp0 AND n.b=$__sp1 OR n.c=$__sp2 RETURN n | String("x"), Float(1.5), Integer(2))"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized(text), expected) << text;
}

// The tokens handed over are those of the normalised text: parsing them
// gives what parsing the text gives, column texts and positions included;
// the statement handed over is that parse, with the scopes its checks find.
// The texts whose trees hold each replaced literal once are parsed once
// (the original's tree rewritten); the others, marked here, are parsed
// again from the normalised tokens.
TEST(NormalizeQueryTest, TokensParseLikeTheText) {
  // A COUNT or EXISTS subquery of one MATCH drops the RETURN it reads.
  const std::set<std::string_view> parsed_twice = {
      "MATCH (a) RETURN COUNT { MATCH (a)-->(b) RETURN 4 } AS c",
      "MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE b.x > 1 RETURN 3 } RETURN a.x, 1, a.x + 1.5",
  };
  const char* texts[] = {
      "MATCH (a) RETURN COUNT { MATCH (a)-->(b) RETURN 4 } AS c",
      "MATCH (a:A:B) WHERE a:C:D AND a.k = 'C' RETURN a:E, 'E'",
      "MERGE (n:P {k: 1}) ON CREATE SET n.c = 2, n += {d: 'x'} ON MATCH SET n.m = 3.5 RETURN n.k + 4",
      "MATCH (n) WHERE n:P AND n.x STARTS WITH 'a' SET n = {k: 7}, n:Q REMOVE n.y DETACH DELETE n",
      "LOAD CSV WITH HEADERS FROM 'file:///x.csv' AS row FIELDTERMINATOR ';' RETURN row.a, 5",
      "UNWIND [1, 2.5, 'three'] AS v CALL test.p(v, 9) YIELD out RETURN out, v ORDER BY v DESC SKIP 0 LIMIT "
      "2",
      "RETURN CASE 1 WHEN 2 THEN 'x' ELSE 3 END, CASE WHEN true THEN 4 END AS c, null, false",
      "RETURN reduce(acc = 0, x IN [1, 2] | acc + x * 3) AS r, all(y IN [4] WHERE y > 5), [6, 7][0..1]",
      "MATCH (a) RETURN [(a)-[:T {w: 1}]->(b) WHERE b.x = 2 | b.y + 3] AS ys, a {.k}, COUNT { (a)-->({z: 4}) "
      "}",
      "MATCH (a) WHERE EXISTS { (a)-[*2]->({k: 'v'}) } AND (a)-->({k: 'w'}) RETURN a.x IS NULL, 1 = 1, 1",
      "MATCH p = shortestPath((a {k: 1})-[*..5]-(b {k: 2})) RETURN length(p) + 1",
      "MATCH (a) WITH a.x + 1 AS k, count(*) AS c WHERE c > 2 RETURN k, c, 'k' + k",
      "RETURN -9223372036854775808, 1 AS one, 'x'AS y",
      "MATCH (n) WHERE n.age > 30 RETURN n.name, 'x' + n.s AS s ORDER BY s SKIP 1 LIMIT 10",
      "MATCH (n) WHERE n.age > 30 RETURN n.name, 'x' + n.s AS s ORDER BY s SKIP 1 LIMIT 10",
      "MATCH (a)-[r*2..3 {w: 1.5}]->(b) WHERE a.k IN [1, 2, 'x'] RETURN a, count(*) AS c",
      "UNWIND [1, 2] AS x WITH x, 'a'AS y RETURN x + 1, y, [z IN [3] | z * 2] AS zs",
      "MATCH (a) WHERE ({k: 'v'})-->(a) OR a.x = -1 RETURN a.x * 2.5",
      "CREATE (n:P {name: 'ann', age: 42}) SET n.seen = 0 RETURN n",
      "PROFILE MATCH (n) RETURN n.x, 7 // trailing 8\n",
      "MATCH (a) RETURN a.k AS n, 1 AS m UNION MATCH (b) RETURN 'z' AS n, 2 AS m",
      "MATCH (a) WITH a, 2 AS k WHERE a.x > k RETURN *",
      "MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE b.x > 1 RETURN 3 } RETURN a.x, 1, a.x + 1.5",
      "MATCH (n) RETURN n.x",
  };
  procedure::registry().add(procedure::ProcedureSignature{
      .name = "test.p",
      .args = {{"a", procedure::ArgType::String}, {"b", procedure::ArgType::Integer}},
      .outputs = {{"out", 0}},
      .rows = {}});
  for (const char* text : texts) {
    const uint64_t parses = parser::parses_on_this_thread();
    auto result = normalize_query(text, {});
    ASSERT_TRUE(result) << text << ": " << result.error().message();
    EXPECT_EQ(parser::parses_on_this_thread() - parses, parsed_twice.contains(text) ? 2u : 1u) << text;
    ASSERT_FALSE(result->tokens.empty());
    EXPECT_TRUE(result->tokens.back().is(lexer::TokenKind::Eof));
    auto from_tokens = parser::parse(result->tokens, result->text);
    auto from_text = parser::parse(result->text);
    ASSERT_TRUE(from_tokens && from_text) << result->text;
    EXPECT_EQ(from_tokens->statement, from_text->statement) << result->text;
    EXPECT_EQ(from_tokens->mode, from_text->mode) << result->text;
    EXPECT_EQ(result->parsed.statement, from_text->statement) << result->text;
    EXPECT_EQ(result->parsed.mode, from_text->mode) << result->text;
    auto checked = analyze(from_text->statement, {});
    ASSERT_TRUE(checked) << result->text;
    EXPECT_EQ(result->analysis.queries, checked->queries) << result->text;
    auto tokens = lexer::tokenize(result->text);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->size(), result->tokens.size()) << result->text;
    for (size_t i = 0; i < tokens->size(); ++i) {
      EXPECT_EQ((*tokens)[i], result->tokens[i]) << result->text << " token " << i;
      EXPECT_EQ((*tokens)[i].start, result->tokens[i].start) << result->text << " token " << i;
      EXPECT_EQ((*tokens)[i].end, result->tokens[i].end) << result->text << " token " << i;
    }
  }
  procedure::registry().remove("test.p");
}

// Every query of the project's scenarios and of the TCK's features: the
// statement handed over is what parsing the normalised text gives, and all
// but the few whose tree drops or repeats a literal are parsed once.
TEST(NormalizeQueryTest, EveryScenarioQueryParsesLikeItsNormalisedText) {
  const std::filesystem::path root(core::testing_support::kSourceDir);
  size_t normalized_queries = 0;
  size_t parsed_once = 0;
  for (const char* folder : {"cypher/tests/scenarios", "cypher/tests/tck/features"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (entry.path().extension() != ".feature") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto feature = scenario::parse_feature(file);
      ASSERT_TRUE(feature) << entry.path() << ": " << feature.error();
      for (const scenario::Scenario& sc : feature->scenarios) {
        for (const scenario::Step& step : sc.steps) {
          if (!step.has_doc_string) continue;
          const uint64_t before = parser::parses_on_this_thread();
          auto result = normalize_query(step.doc_string, {});
          if (!result || result->values.empty()) continue;
          ++normalized_queries;
          parsed_once += parser::parses_on_this_thread() - before == 1 ? 1 : 0;
          auto from_text = parser::parse(result->text);
          ASSERT_TRUE(from_text) << step.doc_string;
          EXPECT_EQ(result->parsed.statement, from_text->statement)
              << entry.path() << ": " << step.doc_string;
          EXPECT_EQ(result->parsed.mode, from_text->mode) << step.doc_string;
        }
      }
    }
  }
  std::cout << parsed_once << " of " << normalized_queries << " statements with literals parsed once\n";
  EXPECT_GT(normalized_queries, 1000u);
  EXPECT_GE(parsed_once * 100, normalized_queries * 95);
}

// A check that looks at a literal's value must fail the same way whether
// the literal is written or normalised: normalize_query reports the
// original's error, so the caller goes on with the original text.
TEST(NormalizeQueryTest, CompileTimeErrorsOfTheOriginalAreKept) {
  const char* texts[] = {
      "RETURN NOT 0",
      "RETURN 1 IN 123",
      "MATCH (n) RETURN n LIMIT -1",
      "MATCH (n) RETURN n SKIP 1.5",
      "WITH 123 AS n MATCH (n) RETURN n",
      "RETURN properties(1)",
      "RETURN 'a' + 1 - 'b'",
      "WITH 1 AS x RETURN x.k",
      "MATCH (n) DELETE 1 + 2",
      "RETURN 9223372036854775808",
      "MATCH (a)-[*4294967296]->(b) RETURN b",
      "RETURN 1 +",
  };
  for (const char* text : texts) {
    const auto original = compile_error(text);
    ASSERT_TRUE(original) << text;
    auto result = normalize_query(text, {});
    ASSERT_FALSE(result) << text << " normalised to " << result->text;
    EXPECT_EQ(result.error().kind(), original->kind()) << text;
    EXPECT_EQ(result.error().message(), original->message()) << text;
  }
}

// The generated values are bound over the client's parameters of the same
// name, so a text that names one is left alone.
TEST(NormalizeQueryTest, TextsNamingAGeneratedParameterStayAsTheyAre) {
  EXPECT_EQ(normalized("RETURN $__sp0, 1"), "RETURN $__sp0, 1 |");
  EXPECT_EQ(normalized("RETURN $__sp12 + 'x'"), "RETURN $__sp12 + 'x' |");
  EXPECT_EQ(normalized("RETURN $__sp, $__spx, $sp0, 1"), "RETURN $__sp, $__spx, $sp0, $__sp0 | Integer(1)");
  auto result = normalize_query("RETURN $__sp0, 1", {});
  ASSERT_TRUE(result);
  EXPECT_EQ(parser::parse(result->tokens, result->text)->statement, parser::parse(result->text)->statement);
}

// `n` list items from `first` on, of four kinds in turn: an integer, a
// negated integer, a negated float and a string; and their values.
std::pair<std::string, CypherList> list_items(int first, int n) {
  std::string text;
  CypherList values;
  for (int i = first; i < first + n; ++i) {
    if (i > first) text += ", ";
    switch (i % 4) {
      case 0:
        text += fmt::format("{}", i);
        values.emplace_back(int64_t{i});
        break;
      case 1:
        text += fmt::format("- {}", i);
        values.emplace_back(int64_t{-i});
        break;
      case 2:
        text += fmt::format("-{}.5", i);
        values.emplace_back(-(i + 0.5));
        break;
      default:
        text += fmt::format("'s{}'", i);
        values.emplace_back(fmt::format("s{}", i));
    }
  }
  return {text, values};
}

// A long list of numbers and strings becomes one parameter holding the
// list, the statement parsed from its tokens as from its text; equal lists
// share it. Shorter lists, lists with an item that is not one literal, and
// a scalar where a list was keep their own texts.
TEST(NormalizeQueryTest, ALongLiteralListIsOneValue) {
  const auto [items, values] = list_items(0, 300);
  const std::string text = "WITH [" + items + "] AS l RETURN size(l) AS n, [" + items + "] AS again, 7";
  auto result = normalize_query(text, {});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "WITH $__spl0 AS l RETURN size(l) AS n, $__spl0 AS again, $__sp1");
  ASSERT_EQ(result->values.size(), 2u);
  EXPECT_EQ(result->values[0].fmt_debug(), CypherValue(values).fmt_debug());
  EXPECT_EQ(generated_parameter_name(0, result->values[0]), "__spl0");
  EXPECT_EQ(generated_parameter_name(1, result->values[1]), "__sp1");
  auto reread = parser::parse(result->text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(result->parsed.statement, reread->statement);
  EXPECT_EQ(parser::parse(result->tokens, result->text)->statement, reread->statement);

  auto text_of = [](const std::string& q) { return normalize_query(q, {})->text; };
  const std::string shape = "UNWIND [" + items + "] AS x RETURN x";
  EXPECT_EQ(text_of(shape), "UNWIND $__spl0 AS x RETURN x");
  EXPECT_EQ(text_of(shape), text_of("UNWIND [" + list_items(7, 1000).first + "] AS x RETURN x"));
  EXPECT_NE(text_of(shape), text_of("UNWIND 1 AS x RETURN x"));
  EXPECT_EQ(text_of("RETURN [[" + items + "], [1, 'a']]"), "RETURN [$__spl0, [$__sp1, $__sp2]]");
  const std::string short_list = "RETURN [" + list_items(0, 255).first + "]";
  EXPECT_EQ(normalize_query(short_list, {})->values.size(), 255u);
  for (const std::string& kept : {"WITH 1 AS n RETURN [n, " + items + "]", "RETURN [(1), " + items + "]",
                                  "RETURN [+1, " + items + "]", "RETURN [" + items + ", true]"}) {
    SCOPED_TRACE(kept.substr(0, 20));
    auto each = normalize_query(kept, {});
    ASSERT_TRUE(each) << each.error().message();
    EXPECT_EQ(each->text.find("$__spl"), std::string::npos);
    EXPECT_EQ(each->parsed.statement, parser::parse(each->text)->statement);
  }
  EXPECT_EQ(normalized("RETURN $__spl0, 1"), "RETURN $__spl0, 1 |");
}

TEST(NormalizeQueryTest, EqualTextsForDifferentValues) {
  auto text = [](std::string_view q) { return normalize_query(q, {})->text; };
  EXPECT_EQ(text("MATCH (n {k: 'a'}) RETURN n.x + 1 LIMIT 5"),
            text("MATCH (n {k: 'bcd'}) RETURN n.x + 20 LIMIT 7"));
  EXPECT_EQ(text("RETURN 1.5"), text("RETURN 2.0"));
  EXPECT_NE(text("MATCH (a)-[*1..3]->(b) RETURN b"), text("MATCH (a)-[*1..4]->(b) RETURN b"));
  EXPECT_NE(text("MATCH (a)-[*2]->(b) RETURN b"), text("MATCH (a)-[*3]->(b) RETURN b"));
  EXPECT_NE(text("RETURN 1"), text("RETURN 1 // comment"));
}

}  // namespace
}  // namespace cypher::semantic::tests::normalize_query_test
