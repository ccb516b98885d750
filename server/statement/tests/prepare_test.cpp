#include "server/statement/prepare.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>

#include "core/storage/memory_file_system.h"
#include "cypher/parser/parse.h"
#include "cypher/procedure/procedure_registry.h"

namespace server::statement::tests::prepare_test {
namespace {

using cypher::executor::QueryType;

class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest()
      : registry_(registry::DatabaseRegistry::register_database(fs_, "db", core::graph::GraphStore(),
                                                                std::nullopt, std::nullopt)),
        entry_(*registry_->default_database()) {}

  // `text` prepared as an auto-commit statement is: against the database's
  // view, through its cache.
  std::expected<PreparedStatement, PrepareFailure> prepare_text(std::string_view text,
                                                                std::optional<auth::Role> role = std::nullopt,
                                                                cypher::ValueMap params = {}) {
    const core::tx::UnregisteredReadView view = entry_.tx_manager->unregistered_view();
    return prepare(PlanTarget{view, view.index_version(), entry_.plan_cache.get()}, text, std::move(params),
                   role);
  }

  size_t cached_plans() {
    const std::shared_lock lock(entry_.plan_cache->mutex);
    return entry_.plan_cache->cache.size();
  }

  core::storage::MemoryFileSystem fs_;
  std::shared_ptr<registry::DatabaseRegistry> registry_;
  registry::DatabaseEntry& entry_;
};

// Texts that differ in their literals share one plan, kept under the
// normalised text; each shows its own literals in its columns and runs
// with its own values.
TEST_F(PrepareTest, LiteralsBecomeParametersAndTheCacheServesTheirShape) {
  auto first = prepare_text("RETURN 1 + 2 AS n, 'a'");
  ASSERT_TRUE(first) << std::get<cypher::QueryError>(first.error()).message();
  EXPECT_FALSE(first->cached);
  EXPECT_EQ(first->fields, (std::vector<std::string>{"n", "'a'"}));
  auto second = prepare_text("RETURN 5 + 2 AS n, 'b'");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cached);
  EXPECT_EQ(second->query.parse_time.count(), 0);
  EXPECT_EQ(second->query.plan_time.count(), 0);
  EXPECT_EQ(second->text, first->text);
  EXPECT_EQ(second->fields, (std::vector<std::string>{"n", "'b'"}));
  EXPECT_EQ(cached_plans(), 1u);

  core::tx::ReadTx tx = entry_.tx_manager->begin_read().value();
  auto rows = cypher::executor::execute_prepared(tx, second->query, second->params);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 1u);
  ASSERT_EQ(rows->rows[0].size(), 2u);
  EXPECT_EQ(rows->rows[0][0].fmt_debug(), "Integer(7)");
  EXPECT_EQ(rows->rows[0][1].fmt_debug(), "String(\"b\")");
  EXPECT_EQ(client_columns(*second, rows->columns), second->fields);
}

// Each prepare parses its statement at most once: on a plan-cache miss and
// on a hit, with literals or without, and without a cache (an explicit
// transaction's), where nothing is normalised; a text prepared before is
// not parsed again.
TEST_F(PrepareTest, EachPrepareParsesOnce) {
  const struct {
    std::string_view text;
    bool cached;
    uint64_t parses = 1;
  } cases[] = {
      {"MATCH (n) WHERE n.k = 'a' RETURN n.x + 1 AS x, 'y' LIMIT 5", false},
      {"MATCH (n) WHERE n.k = 'b' RETURN n.x + 2 AS x, 'z' LIMIT 6", true},
      {"MATCH (n) RETURN n.x", false},
      {"MATCH (n) RETURN n.x", true, 0},
      {"CREATE (n:P {k: 1, v: 'x'}) RETURN n.k", false},
      {"RETURN $__sp0, 1 AS one", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const uint64_t before = cypher::parser::parses_on_this_thread();
    auto prepared =
        prepare_text(c.text, std::nullopt, cypher::ValueMap{{"__sp0", cypher::CypherValue(int64_t{1})}});
    ASSERT_TRUE(prepared) << std::get<cypher::QueryError>(prepared.error()).message();
    EXPECT_EQ(prepared->cached, c.cached);
    EXPECT_EQ(cypher::parser::parses_on_this_thread() - before, c.parses);
  }
  const core::tx::UnregisteredReadView view = entry_.tx_manager->unregistered_view();
  const uint64_t before = cypher::parser::parses_on_this_thread();
  ASSERT_TRUE(prepare(PlanTarget{view, view.index_version(), nullptr}, "RETURN 1 AS one", {}, std::nullopt));
  EXPECT_EQ(cypher::parser::parses_on_this_thread() - before, 1u);
}

// What the plan does decides the access and the role's refusal, whatever
// words the text holds; a failed parse is the engine's error, and CALL and
// index creation never enter the cache.
TEST_F(PrepareTest, TheAccessAndTheRefusalComeFromThePlan) {
  const struct {
    std::string_view text;
    Access access;
    bool reader_refused;
    bool kept;  // the plan enters the cache
  } cases[] = {
      {"MATCH (n) RETURN count(n)", Access::Read, false, true},
      {"RETURN 'CREATE (n)' AS t", Access::Read, false, true},
      {"EXPLAIN CREATE (:A)", Access::Read, false, true},
      {"MATCH (a) WITH a LIMIT 1SET a.x = 0", Access::Write, true, true},
      {"CREATE (:A {v: 1})", Access::Write, true, true},
      {"ANALYZE GRAPH", Access::Schema, true, true},
      {"CREATE INDEX i FOR (n:A) ON (n.v)", Access::Schema, true, false},
      {"CALL test.rows()", Access::Read, false, false},
  };
  // The engine's procedures are per thread; this one lives for the test.
  cypher::procedure::registry().add(cypher::procedure::ProcedureSignature{
      .name = "test.rows", .args = {}, .outputs = {{"x", 0}}, .rows = {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = cached_plans();
    auto editor = prepare_text(c.text, auth::Role::EDITOR);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->access, c.access);
    EXPECT_EQ(cached_plans(), before + (c.kept ? 1 : 0));
    auto reader = prepare_text(c.text, auth::Role::READER);
    ASSERT_EQ(!reader, c.reader_refused);
    if (!reader) {
      ASSERT_TRUE(std::holds_alternative<RoleRefusal>(reader.error()));
      EXPECT_EQ(std::get<RoleRefusal>(reader.error()).message, "write privilege required");
    }
  }
  cypher::procedure::registry().remove("test.rows");
  auto broken = prepare_text("MATCH (n RETURN n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<cypher::QueryError>(broken.error()));
}

// A plan made before the indexes changed is made again under the writer; an
// unchanged index version keeps the plan as it is.
TEST_F(PrepareTest, AStalePlanIsMadeAgainUnderTheWriter) {
  auto prepared = prepare_text("MATCH (n:A) WHERE n.v = 1 SET n.w = 2");
  ASSERT_TRUE(prepared);
  const uint64_t stamp = prepared->stamp;
  {
    core::tx::WriteTx writer = entry_.tx_manager->begin_write();
    ASSERT_TRUE(replan_if_stale(*prepared, *entry_.tx_manager, writer));
    EXPECT_EQ(prepared->stamp, stamp);
  }
  {
    core::tx::WriteTx writer = entry_.tx_manager->begin_write();
    ASSERT_TRUE(cypher::executor::run_query(writer, "CREATE INDEX i FOR (n:A) ON (n.v)", {}));
    (void)writer.commit();
  }
  core::tx::WriteTx writer = entry_.tx_manager->begin_write();
  ASSERT_TRUE(replan_if_stale(*prepared, *entry_.tx_manager, writer));
  EXPECT_NE(prepared->stamp, stamp);
  EXPECT_EQ(prepared->access, Access::Write);
  auto ran = cypher::executor::execute_prepared(writer, prepared->query, prepared->params);
  EXPECT_TRUE(ran) << ran.error().message();
}

// A long literal list made one parameter answers what the text answers
// when it is run as written, names its column as written, and statements
// that differ only in such a list's items and length share one plan.
TEST_F(PrepareTest, ALongLiteralListMadeOneParameterAnswersAsWritten) {
  const auto list_of = [](int first, int n) {
    std::string out = "[";
    for (int i = first; i < first + n; ++i)
      out += fmt::format("{}{}", i == first ? "" : ", ",
                         i % 3 == 0   ? fmt::format("{}", i)
                         : i % 3 == 1 ? fmt::format("-{}.25", i)
                                      : fmt::format("'{}'", i));
    return out + "]";
  };
  const std::string texts[] = {
      "UNWIND " + list_of(0, 300) + " AS x RETURN count(x) AS n, sum(CASE WHEN x > 0 THEN x ELSE 0 END) AS s",
      "UNWIND " + list_of(5, 900) + " AS x RETURN count(x) AS n, sum(CASE WHEN x > 0 THEN x ELSE 0 END) AS s",
      "RETURN " + list_of(0, 300) + "[299] AS last, size(" + list_of(0, 300) + ") AS n",
      "MATCH (n) WHERE n.v IN " + list_of(1, 400) + " RETURN count(n) AS n",
      "RETURN " + list_of(2, 256),
  };
  core::tx::ReadTx tx = entry_.tx_manager->begin_read().value();
  for (size_t i = 0; i < std::size(texts); ++i) {
    const std::string& text = texts[i];
    SCOPED_TRACE(text.substr(0, 40));
    auto prepared = prepare_text(text);
    ASSERT_TRUE(prepared) << std::get<cypher::QueryError>(prepared.error()).message();
    EXPECT_NE(prepared->text.find("$__spl"), std::string::npos) << prepared->text.substr(0, 80);
    EXPECT_EQ(prepared->cached, i == 1);
    auto ran = cypher::executor::execute_prepared(tx, prepared->query, prepared->params);
    ASSERT_TRUE(ran) << ran.error().message();
    auto as_written = cypher::executor::run_query(tx, text, {});
    ASSERT_TRUE(as_written) << as_written.error().message();
    EXPECT_EQ(client_columns(*prepared, ran->columns), as_written->columns);
    ASSERT_EQ(ran->rows.size(), as_written->rows.size());
    for (size_t r = 0; r < ran->rows.size(); ++r)
      for (size_t c = 0; c < ran->rows[r].size(); ++c)
        EXPECT_EQ(ran->rows[r][c].fmt_debug(), as_written->rows[r][c].fmt_debug());
  }
}

// What a prepare gave, as one text to compare: the planned text, the
// parameters, the columns, the access, whether the plan was cached, or the
// error.
std::string described(const std::expected<PreparedStatement, PrepareFailure>& prepared) {
  if (!prepared) {
    if (const auto* refusal = std::get_if<RoleRefusal>(&prepared.error()))
      return fmt::format("refused: {}", refusal->message);
    const auto& error = std::get<cypher::QueryError>(prepared.error());
    return fmt::format("error {}: {}", static_cast<int>(error.kind()), error.message());
  }
  std::vector<std::string> params;
  for (const auto& [name, value] : prepared->params)
    params.push_back(fmt::format("{}={}", name, value.fmt_debug()));
  std::sort(params.begin(), params.end());
  return fmt::format("text [{}] params [{}] columns [{}] fields [{}] access {} mode {} type {} cached {}",
                     prepared->text, fmt::join(params, ", "), fmt::join(prepared->query.columns, ", "),
                     fmt::join(prepared->fields, ", "), static_cast<int>(prepared->access),
                     static_cast<int>(prepared->query.mode), static_cast<int>(prepared->query.query_type),
                     prepared->cached);
}

// A text prepared again is not read again, and gives what reading it again
// gives: prepared three times (the last after the plans were forgotten)
// through a cache that keeps normalised texts and through one that keeps
// none, each prepare gives the same statement, error or refusal. Texts
// whose checks read more than the text (a CALL), texts planned afresh and
// texts that fail are never kept.
TEST_F(PrepareTest, ATextPreparedAgainGivesWhatReadingItAgainGives) {
  const auto list_of = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i)
      out +=
          fmt::format("{}{}", i == 0 ? "" : ", ", i % 2 == 0 ? fmt::format("{}", i) : fmt::format("'{}'", i));
    return out + "]";
  };
  const cypher::ValueMap implicit{{"a", cypher::CypherValue("x")}, {"b", cypher::CypherValue(int64_t{2})}};
  const cypher::ValueMap client_sp0{{"__sp0", cypher::CypherValue("client")}};
  const struct {
    std::string text;
    // The parameters of each of the three prepares.
    cypher::ValueMap params[3];
    // The role of the second and third (the first has none).
    std::optional<auth::Role> role;
    bool kept;  // the text enters the cache of normalised texts
  } cases[] = {
      {"RETURN 1, 2.5, 'a', -3, true, null, 1e3, 0x1F", {}, std::nullopt, true},
      {"MATCH (n) WHERE n.k = 'a' RETURN n.x + 1 AS x, 'y' LIMIT 5", {}, std::nullopt, true},
      {"RETURN 1 + 2, 'x' AS y, [1, 'a', 2.5], {k: 'v'}.k, 1+2", {}, std::nullopt, true},
      {"UNWIND " + list_of(300) + " AS x RETURN count(x), " + list_of(256), {}, std::nullopt, true},
      {"RETURN 1 /* 2 */ AS `x 3`, 'a' // 4\n", {}, std::nullopt, true},
      {"MATCH (`n 'q'`) WHERE `n 'q'`.v = \"it's\" RETURN `n 'q'`.v", {}, std::nullopt, true},
      {"RETURN $__sp0 + 1, 2", {client_sp0, client_sp0, client_sp0}, std::nullopt, true},
      {"RETURN 5 AS v, $__sp0x AS w", {client_sp0, {}, client_sp0}, std::nullopt, true},
      {"RETURN 5 AS v", {client_sp0, {}, client_sp0}, std::nullopt, true},
      {"CREATE (:A {v: 1, w: 'x'})", {}, auth::Role::READER, true},
      {"EXPLAIN MATCH (n) WHERE n.v = 3 RETURN n", {}, std::nullopt, true},
      {" CALL test.p", {implicit, {}, implicit}, std::nullopt, false},
      {"MATCH (n) CALL test.p('s', 1) YIELD out RETURN out", {}, std::nullopt, false},
      {"CALL test.p('s', 2)", {}, std::nullopt, false},
      {"CREATE INDEX i2 FOR (n:B) ON (n.v)", {}, std::nullopt, false},
      {"RETURN 1 +", {}, std::nullopt, false},
      {"MATCH (n) RETURN m", {}, std::nullopt, false},
      {"RETURN NOT 0", {}, std::nullopt, false},
      {"MATCH (n) RETURN n LIMIT -1", {}, std::nullopt, false},
      {"RETURN 99999999999999999999", {}, std::nullopt, false},
  };
  cypher::procedure::registry().add(cypher::procedure::ProcedureSignature{
      .name = "test.p",
      .args = {{"a", cypher::procedure::ArgType::String}, {"b", cypher::procedure::ArgType::Integer}},
      .outputs = {{"out", 0}},
      .rows = {}});
  registry::SharedQueryCache& with = *entry_.plan_cache;
  registry::SharedQueryCache without{
      .mutex = {},
      .cache = {},
      .texts = registry::NormalizedTexts(registry::NormalizedTexts::Limits{.entries = 0, .bytes = 0})};
  const core::tx::UnregisteredReadView view = entry_.tx_manager->unregistered_view();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const size_t kept_before = with.texts.size();
    for (size_t round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (round == 2)
        for (registry::SharedQueryCache* cache : {&with, &without}) {
          const std::unique_lock lock(cache->mutex);
          cache->cache.clear();
        }
      const uint64_t parses = cypher::parser::parses_on_this_thread();
      const auto through = prepare(PlanTarget{view, view.index_version(), &with}, c.text, c.params[round],
                                   round == 0 ? std::nullopt : c.role);
      EXPECT_EQ(cypher::parser::parses_on_this_thread() == parses, c.kept && round == 1) << "read again";
      const auto again = prepare(PlanTarget{view, view.index_version(), &without}, c.text, c.params[round],
                                 round == 0 ? std::nullopt : c.role);
      EXPECT_EQ(described(through), described(again));
    }
    EXPECT_EQ(with.texts.size(), kept_before + (c.kept ? 1 : 0));
    EXPECT_EQ(without.texts.size(), 0u);
  }
  cypher::procedure::registry().remove("test.p");
}

}  // namespace
}  // namespace server::statement::tests::prepare_test
