/*
 * Exercises statement text normalising, exact matching and row sorting as plain functions, then
 * whole requests sent through a BoltSession. The fixture registers one in-memory database; a test
 * opens a session on it, fills the graph with write, and uses ask to send RUN and then PULL and
 * turn the records into comparable texts. Some tests send RUN and PULL separately instead, to see
 * which of the two carries a failure or a notification. Checks on the session state show whether a
 * request left it usable for the next one.
 */
#include "server/statement/own_statements.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/memory_file_system.h"
#include "server/bolt/session/bolt_session.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session::tests::own_statements_test {
namespace {

using namespace ::server::statement;

using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;

TEST(StatementKey, UpperCasesFullyAndTrimsAgain) {
  EXPECT_EQ(statement_key("show index info"), "SHOW INDEX INFO");
  // Full mapping grows "ß"; a character that upper-cases to a space-free
  // form is no White_Space, U+2003 (em space) is.
  EXPECT_EQ(statement_key("straße\u2003"), "STRASSE");
  EXPECT_EQ(statement_key(""), "");
}

// The whole text has to match: the key is either the form itself or the form with one semicolon
// directly behind it. A shorter prefix, a further word and a space before the semicolon all fail.
TEST(StatementKey, ExactFormTakesOneSemicolonAtMost) {
  const struct {
    std::string_view key;
    bool matches;
  } cases[] = {
      {"SHOW INDEX INFO", true},    {"SHOW INDEX INFO;", true}, {"SHOW INDEX INFO;;", false},
      {"SHOW INDEX INFO X", false}, {"SHOW INDEX INF", false},  {"SHOW INDEX INFOS", false},
      {"SHOW INDEX INFO ;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_form(c.key, "SHOW INDEX INFO"), c.matches) << c.key;
}

TEST(SortRows, FirstTwoColumnsBytewiseAndStable) {
  using cypher::CypherValue;
  // The third column numbers the rows by input position, so the order read back shows how they
  // were moved.
  std::vector<cypher::executor::Record> rows = {
      {CypherValue("label+property"), CypherValue("B"), CypherValue(int64_t{1})},
      {CypherValue("edge+type"), CypherValue("T"), CypherValue(int64_t{2})},
      {CypherValue("label+property"), CypherValue("A"), CypherValue(int64_t{3})},
      {CypherValue("label+property"), CypherValue("AB"), CypherValue(int64_t{4})},
      {CypherValue("edge+property"), CypherValue("T"), CypherValue(int64_t{5})},
      {CypherValue("label+property"), CypherValue("A"), CypherValue(int64_t{6})},
      {CypherValue("label+property"), CypherValue("a"), CypherValue(int64_t{7})},
  };
  sort_rows(rows);
  std::vector<int64_t> order;
  for (const auto& row : rows) order.push_back(row[2].as_int());
  // "edge+property" sorts before "edge+type", giving 5, 2. Within "label+property" the bytes order
  // "A", "AB", "B", "a", giving 3, 6, 4, 1, 7. Rows 3 and 6 tie on both columns and keep their
  // input order, which is the stability being checked.
  EXPECT_EQ(order, (std::vector<int64_t>{5, 2, 3, 6, 4, 1, 7}));
}

// A compact text of a record's values: strings quoted, lists bracketed.
std::string show(const BoltValue& v) {
  // The quotes keep the string "1" apart from the number 1 in an expected row.
  if (const std::string* str = v.as_string()) return "\"" + *str + "\"";
  if (const int64_t* i = v.as_int()) return std::to_string(*i);
  if (const BoltList* list = v.as_list()) {
    std::string out = "[";
    for (size_t i = 0; i < list->size(); ++i) out += (i > 0 ? ", " : "") + show((*list)[i]);
    return out + "]";
  }
  return v.debug_string();
}

// Sessions over one in-memory database, open access.
class OwnStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = registry::DatabaseRegistry::register_database(fs_, "skelvorn", core::graph::GraphStore(),
                                                              "data/db.skdb", std::nullopt);
    catalog_ = std::make_shared<auth::SharedAuthCatalog>();
  }

  // Returns a session that is logged on and ready for RUN, without a Hello. The database name in
  // the given settings is overwritten, and version 5.8 means that notifications carry a diagnostic
  // record. A test that needs another version or a Hello builds its own session.
  std::unique_ptr<BoltSession> session(SessionSettings settings = {}) {
    settings.database_name = "skelvorn";
    auto s = std::make_unique<BoltSession>(std::move(settings), registry_, registry_->default_database(),
                                           catalog_);
    s->set_version(handshake::BoltVersion{5, 8});
    EXPECT_FALSE(is_failure(one(*s, wire::BoltMessage::Logon{BoltMap{}})));
    return s;
  }

  static bool is_failure(const wire::BoltResponse& r) {
    return std::holds_alternative<wire::BoltResponse::Failure>(r.payload());
  }
  // Looks in the metadata of a success or a failure; any other response, or an absent key, gives
  // null. The pointer leads into the response, so the caller must keep that response alive while
  // using it.
  static const BoltValue* meta(const wire::BoltResponse& r, std::string_view key) {
    const BoltMap* map = nullptr;
    if (const auto* s = std::get_if<wire::BoltResponse::Success>(&r.payload())) map = &s->metadata;
    if (const auto* f = std::get_if<wire::BoltResponse::Failure>(&r.payload())) map = &f->metadata;
    if (map != nullptr)
      for (const auto& [k, v] : *map)
        if (k == key) return &v;
    return nullptr;
  }
  static std::string text(const wire::BoltResponse& r, std::string_view key) {
    const BoltValue* v = meta(r, key);
    return v != nullptr && v->as_string() != nullptr ? *v->as_string() : "<none>";
  }
  // For messages answered by exactly one response. PULL may answer with many records before its
  // summary, so the tests pass it to handle_message directly.
  static wire::BoltResponse one(BoltSession& s, wire::BoltMessage m) {
    std::vector<wire::BoltResponse> r = s.handle_message(std::move(m));
    EXPECT_EQ(r.size(), 1u);
    return std::move(r.front());
  }
  // Leaves the result open: the rows and the final summary come only with a later PULL.
  static wire::BoltResponse run(BoltSession& s, std::string query) {
    return one(s, wire::BoltMessage::Run{std::move(query), BoltMap{}, BoltMap{}});
  }

  struct Answer {
    std::vector<std::string> fields;
    std::vector<std::string> rows;  // each record's debug text
    // Read from the answer to RUN, not from the final summary.
    std::string type;
  };
  // RUN and one PULL of everything; rows as debug texts.
  static Answer ask(BoltSession& s, std::string query) {
    Answer out;
    // The query is copied here, not moved, because the failure messages below still print it.
    const wire::BoltResponse r = run(s, query);
    EXPECT_FALSE(is_failure(r)) << query << ": " << text(r, "message");
    if (const BoltValue* fields = meta(r, "fields"))
      for (const BoltValue& f : *fields->as_list()) out.fields.push_back(*f.as_string());
    out.type = text(r, "type");
    // An n of -1 asks for all remaining rows, so one PULL drains the result. What comes back is
    // the records and then a summary, which must not be a failure.
    for (wire::BoltResponse& p : s.handle_message(wire::BoltMessage::Pull{BoltMap{{"n", int64_t{-1}}}})) {
      if (auto* rec = std::get_if<wire::BoltResponse::Record>(&p.payload()))
        out.rows.push_back(show(BoltValue(std::move(rec->fields))));
      else
        EXPECT_FALSE(is_failure(p)) << query << ": " << text(p, "message");
    }
    return out;
  }
  // Goes through ask so that the statement is also pulled to its end and no open result is left
  // for the next one.
  static void write(BoltSession& s, std::string query) { (void)ask(s, std::move(query)); }

  // Declared before the registry, and so destroyed after it, since the registry is set up over
  // this file system.
  core::storage::MemoryFileSystem fs_;
  std::shared_ptr<registry::DatabaseRegistry> registry_;
  std::shared_ptr<auth::SharedAuthCatalog> catalog_;
};

TEST_F(OwnStatementsTest, EmptyDatabaseAnswersFieldsWithoutRows) {
  auto s = session();
  // The last query is in lower case and ends in a semicolon, and must still be answered like its
  // plain form.
  const struct {
    std::string query;
    std::vector<std::string> fields;
  } cases[] = {
      {"CALL db.labels()", {"label"}},
      {"CALL db.propertyKeys()", {"propertyKey"}},
      {"CALL db.relationshipTypes()", {"relationshipType"}},
      {"CALL db.ping()", {}},
      {"SHOW INDEX INFO", {"index type", "label", "property", "count"}},
      {"show constraint info;", {"constraint type", "label", "properties", "data_type"}},
  };
  for (const auto& c : cases) {
    const Answer a = ask(*s, c.query);
    EXPECT_EQ(a.fields, c.fields) << c.query;
    EXPECT_TRUE(a.rows.empty()) << c.query;
    EXPECT_EQ(a.type, "r") << c.query;
    // The same session serves every case, so each one has to leave it ready for the next RUN.
    EXPECT_EQ(s->state(), BoltSessionState::READY) << c.query;
  }
}

TEST_F(OwnStatementsTest, StatementsAnswerFromTheCommittedGraph) {
  auto s = session();
  // Four A nodes, of which two have a scalar x, one has a list and one has none; only one has y.
  // This gives the counts 2 for A(x) and 1 for A(y) below.
  write(*s, "CREATE (:A {x: 1}), (:A {x: 2, y: 's'}), (:A {x: [1, 2]}), (:A), (:B {x: 9})");
  write(*s, "CREATE (:C)-[:T {w: 1, only_on_edges: 2}]->(:C), (:C)-[:T {w: 'a'}]->(:C), (:C)-[:U]->(:C)");
  // Interned, then carried by nothing.
  write(*s, "CREATE (:Gone {gone_key: 1})-[:GONE_TYPE {gone_edge_key: 1}]->(:Gone)");
  // DETACH removes the GONE_TYPE edge along with its nodes, so none of these labels, types or keys
  // may appear in the lists below.
  write(*s, "MATCH (n:Gone) DETACH DELETE n");
  write(*s, "CREATE INDEX ON :A(x)");
  write(*s, "CREATE INDEX ON :A(y)");
  write(*s, "CREATE INDEX ON :B(nothing)");
  write(*s, "CREATE EDGE INDEX ON :T(w)");
  write(*s, "CREATE EDGE INDEX ON :U");
  // The single B node violates neither constraint: it has no z, and its x is 9. As no node or edge
  // carries z, db.propertyKeys must not list it, although a constraint names it; the same goes for
  // the indexed key "nothing".
  write(*s, "CREATE CONSTRAINT c1 FOR (b:B) REQUIRE b.z IS UNIQUE");
  write(*s, "CREATE CONSTRAINT c2 FOR (b:B) REQUIRE b.x IS NOT NULL");
  ASSERT_EQ(s->state(), BoltSessionState::READY);

  const struct {
    std::string query;
    std::vector<std::string> rows;
  } cases[] = {
      {"CALL db.labels()", {R"(["A"])", R"(["B"])", R"(["C"])"}},
      {"CALL db.propertyKeys", {R"(["only_on_edges"])", R"(["w"])", R"(["x"])", R"(["y"])"}},
      {"CALL db.relationshipTypes", {R"(["T"])", R"(["U"])"}},
      {"CALL dbms.components()", {R"(["Skelvorn", ["0.6.7"], "community"])"}},
      // Lists are no index keys: the node holding [1, 2] is not counted.
      {"SHOW INDEX INFO",
       {R"(["edge+property", "T", "w", 2])", R"(["edge+type", "U", "", 0])",
        R"(["label+property", "A", "x", 2])", R"(["label+property", "A", "y", 1])",
        R"(["label+property", "B", "nothing", 0])"}},
      {"SHOW CONSTRAINT INFO", {R"(["unique", "B", ["z"], ""])", R"(["exists", "B", ["x"], ""])"}},
  };
  for (const auto& c : cases) {
    const Answer a = ask(*s, c.query);
    if (c.query == "SHOW INDEX INFO") {
      // Two indexes on A may come in either order.
      EXPECT_THAT(a.rows, ::testing::UnorderedElementsAreArray(c.rows));
      // Fatal, because rows are read by index next. Index type and label fix the places of rows 0,
      // 1 and 4, while rows 2 and 3 agree on both columns and are left to the unordered check.
      ASSERT_EQ(a.rows.size(), 5u);
      EXPECT_EQ(a.rows[0], c.rows[0]);
      EXPECT_EQ(a.rows[1], c.rows[1]);
      EXPECT_EQ(a.rows[4], c.rows[4]);
    } else {
      EXPECT_EQ(a.rows, c.rows) << c.query;
    }
  }
}

TEST_F(OwnStatementsTest, AnOpenTransactionsChangesStayUnseenUntilCommit) {
  auto s = session();
  ASSERT_FALSE(is_failure(one(*s, wire::BoltMessage::Begin{BoltMap{}})));
  write(*s, "CREATE (:Fresh {k: 1})");
  write(*s, "CREATE INDEX ON :Fresh(k)");
  // The procedures read the transaction's own graph, as its queries do; the
  // information statements the committed snapshot.
  EXPECT_EQ(ask(*s, "CALL db.labels()").rows, std::vector<std::string>{R"(["Fresh"])"});
  // Index definitions are the store's current ones (a schema change is seen
  // at once); the counts are the snapshot's, which lacks the new node.
  for (const std::string& row : ask(*s, "SHOW INDEX INFO").rows)
    EXPECT_THAT(row, ::testing::EndsWith(", 0]"));
  // The reads and the schema change above were completed without ending the transaction.
  EXPECT_EQ(s->state(), BoltSessionState::TX_READY);
  ASSERT_FALSE(is_failure(one(*s, wire::BoltMessage::Commit{})));
  EXPECT_EQ(ask(*s, "CALL db.labels()").rows, std::vector<std::string>{R"(["Fresh"])"});
  // The count is 1 now that the committed snapshot holds the Fresh node.
  EXPECT_EQ(ask(*s, "SHOW INDEX INFO").rows,
            std::vector<std::string>{R"(["label+property", "Fresh", "k", 1])"});
}

TEST_F(OwnStatementsTest, ALongerInfoStatementGoesToTheEngine) {
  auto s = session();
  EXPECT_TRUE(is_failure(run(*s, "SHOW INDEX INFO now")));
  // The error comes with RUN itself, not with a later PULL, and so the session ends up FAILED.
  EXPECT_EQ(s->state(), BoltSessionState::FAILED);
}

TEST_F(OwnStatementsTest, WithoutAReaderSlotProceduresAndInfoFail) {
  // The wait for a slot lasts the query timeout; planning must fit in it
  // too, on a loaded machine.
  auto s = session({.query_timeout = std::chrono::seconds(2)});
  auto manager = registry_->default_database()->tx_manager;
  // A ReadTx occupies its slot for as long as it lives. Keeping them all here is what makes
  // begin_read run out and the loop end.
  std::vector<core::tx::ReadTx> held;
  while (auto tx = manager->begin_read()) held.push_back(std::move(*tx));
  ASSERT_FALSE(held.empty());

  // A procedure is a read like any other: deferred to PULL, where it fails
  // and leaves the session as it was.
  for (const char* query : {"CALL db.labels()", "CALL db.ping", "MATCH (n) RETURN n"}) {
    SCOPED_TRACE(query);
    const wire::BoltResponse ran = run(*s, query);
    EXPECT_FALSE(is_failure(ran)) << text(ran, "message");
    std::vector<wire::BoltResponse> pulled =
        s->handle_message(wire::BoltMessage::Pull{BoltMap{{"n", int64_t{-1}}}});
    ASSERT_FALSE(pulled.empty());
    EXPECT_EQ(text(pulled.back(), "code"), status_codes::kDatabaseError);
    // Staying READY is also what lets the next query of the loop run without a reset.
    EXPECT_EQ(s->state(), BoltSessionState::READY);
  }

  // An information statement needs its slot already at RUN, so it fails there and takes the
  // session to FAILED. It comes last because the loop above needs a READY session.
  const wire::BoltResponse info = run(*s, "SHOW INDEX INFO");
  EXPECT_EQ(text(info, "code"), status_codes::kDatabaseError);
  EXPECT_EQ(s->state(), BoltSessionState::FAILED);
  held.clear();
}

// The codes of the notifications in a final summary.
std::vector<std::string> notification_codes(const wire::BoltResponse& summary) {
  std::vector<std::string> out;
  const auto* success = std::get_if<wire::BoltResponse::Success>(&summary.payload());
  // Keeps a failed request apart from a success without notifications, which gives an empty list.
  if (success == nullptr) return {"<not a success>"};
  for (const auto& [k, v] : success->metadata) {
    if (k != "notifications") continue;
    // Only the part after the last dot is kept:
    // "Neo.ClientNotification.Statement.CartesianProductWarning" becomes
    // "CartesianProductWarning". For a code without a dot, rfind returns npos, adding 1 wraps to
    // 0, and the whole code is kept.
    for (const BoltValue& n : *v.as_list())
      for (const auto& [nk, nv] : *n.as_map())
        if (nk == "code") out.push_back(nv.as_string()->substr(nv.as_string()->rfind('.') + 1));
  }
  return out;
}

TEST_F(OwnStatementsTest, NotificationsReachTheNextCompletedSummaryOnce) {
  auto s = session();
  // Returns only the last response, the summary, and drops the records. A qid of -1 means the most
  // recent result.
  const auto pull_last = [&](int64_t qid = -1) {
    std::vector<wire::BoltResponse> r =
        s->handle_message(wire::BoltMessage::Pull{BoltMap{{"n", int64_t{-1}}, {"qid", qid}}});
    return r.back();
  };
  // The database is empty here, so the warning comes from the shape of the query, two unconnected
  // patterns, and not from its rows.
  const std::string cartesian = "MATCH (a) MATCH (b) RETURN a";
  ASSERT_FALSE(is_failure(run(*s, cartesian)));
  const wire::BoltResponse first = pull_last();
  EXPECT_EQ(notification_codes(first), std::vector<std::string>{"CartesianProductWarning"});
  // Bolt 5.6 and later carry the diagnostic record in each notification.
  const BoltValue* list = meta(first, "notifications");
  ASSERT_NE(list, nullptr);
  const BoltMap& one_map = *list->as_list()->front().as_map();
  EXPECT_EQ(one_map.back().first, "diagnostic_record");

  ASSERT_FALSE(is_failure(run(*s, "RETURN 1")));
  EXPECT_EQ(notification_codes(pull_last()), std::vector<std::string>{});

  // A later RUN replaces the list, with OFF by an empty one; the result
  // pulled first gets what is pending.
  ASSERT_FALSE(is_failure(run(*s, cartesian)));
  ASSERT_FALSE(is_failure(one(
      *s, wire::BoltMessage::Run{cartesian, BoltMap{}, BoltMap{{"notifications_minimum_severity", "OFF"}}})));
  // The two RUNs took the last two ids: if next_qid() is 4, they are 2 and 3. This has to be read
  // before anything else runs.
  const auto first_qid = static_cast<int64_t>(s->next_qid()) - 2;
  // This result's own RUN raised the warning, but the second RUN has since replaced the pending
  // list with an empty one.
  EXPECT_EQ(notification_codes(pull_last(first_qid)), std::vector<std::string>{});
  EXPECT_EQ(notification_codes(pull_last(first_qid + 1)), std::vector<std::string>{});
  // The override held for its request only.
  EXPECT_EQ(s->min_severity(), kSeverityWarning);
}

TEST_F(OwnStatementsTest, CategoriesDisabledByHelloAndOverriddenByRun) {
  // Built by hand because the shared helper logs on without a Hello, and the disabled categories
  // have to be sent in one before Logon.
  auto s = std::make_unique<BoltSession>(SessionSettings{.database_name = "skelvorn"}, registry_,
                                         registry_->default_database(), catalog_);
  s->set_version(handshake::BoltVersion{5, 4});
  ASSERT_FALSE(is_failure(one(*s, wire::BoltMessage::Hello{BoltMap{{"notifications_disabled_categories",
                                                                    BoltList{BoltValue("performance")}}}})));
  ASSERT_FALSE(is_failure(one(*s, wire::BoltMessage::Logon{BoltMap{}})));
  // The query earns three notifications: one for the unknown label Nope, one for the unconnected
  // patterns and one for the unbounded path. Which of them come back shows the filter in force for
  // that RUN.
  const auto codes_of = [&](BoltMap extra) {
    const wire::BoltResponse r = one(
        *s, wire::BoltMessage::Run{"MATCH (a:Nope) MATCH (b)-[*]->() RETURN a", BoltMap{}, std::move(extra)});
    EXPECT_FALSE(is_failure(r)) << text(r, "message");
    return notification_codes(s->handle_message(wire::BoltMessage::Pull{BoltMap{{"n", int64_t{-1}}}}).back());
  };
  EXPECT_EQ(codes_of({}), std::vector<std::string>{"UnknownLabelWarning"});
  // The list in RUN replaces the one from Hello instead of adding to it: with only "hint"
  // disabled, the two performance warnings return and the unknown label one goes.
  EXPECT_EQ(codes_of({{"notifications_disabled_categories", BoltList{BoltValue("hint")}}}),
            (std::vector<std::string>{"CartesianProductWarning", "UnboundedVariableLengthPatternWarning"}));
  // Repeats the first call to show that the override ended with its request.
  EXPECT_EQ(codes_of({}), std::vector<std::string>{"UnknownLabelWarning"});
  // Before 5.6 a notification has no diagnostic record.
  ASSERT_FALSE(is_failure(run(*s, "MATCH (a:Nope) RETURN a")));
  const wire::BoltResponse last =
      s->handle_message(wire::BoltMessage::Pull{BoltMap{{"n", int64_t{-1}}}}).back();
  const BoltValue* list = meta(last, "notifications");
  ASSERT_NE(list, nullptr);
  // Reading front() needs at least one notification, which the unknown label supplies, as "hint"
  // is not disabled here.
  for (const auto& [k, v] : *list->as_list()->front().as_map()) EXPECT_NE(k, "diagnostic_record");
}

}  // namespace
}  // namespace server::bolt::session::tests::own_statements_test
