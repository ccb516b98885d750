/*
 * Pins how map_request turns a decoded Bolt structure into a typed client message, or refuses it
 * with a protocol error. A request is built from its tag byte and fields, mapped, and then
 * compared through its variant tag and debug text. That text serves two ends: it shows what was
 * read from the fields, and it pins what is hidden when a message is logged.
 */
#include "server/bolt/session/map_request.h"

#include <gtest/gtest.h>

namespace server::bolt::session::tests::map_request_test {
namespace {

using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;

BoltValue request(uint8_t tag, BoltList fields = {}) { return BoltValue::structure(tag, std::move(fields)); }

TEST(MapRequest, EveryRequestAndItsDebugText) {
  const BoltMap n1000{{"n", int64_t{1000}}};
  // Optional fields are lenient: a missing or null map reads as empty, and surplus fields are
  // ignored, as with the three given to 0x0F. Route takes db from a string or from the "db" key of
  // a map, with any other type giving None, and skips the integer among its bookmarks. Telemetry
  // reads 0 when its field is absent or not an integer. In the debug text credentials become
  // Redacted, and parameters show only their type, so "hunter2" appears as String.
  const struct {
    BoltValue value;
    int tag;
    std::string text;
  } cases[] = {
      {request(0x01), 0, "Hello { extra: [] }"},
      {request(0x01, {BoltValue()}), 0, "Hello { extra: [] }"},
      {request(0x01, {BoltMap{{"user_agent", "d/1"}, {"credentials", "secret"}}}), 0,
       "Hello { extra: [(\"user_agent\", String(\"d/1\")), (\"credentials\", Redacted)] }"},
      {request(0x6A, {BoltMap{{"scheme", "basic"}, {"principal", "neo"}, {"credentials", "pw"}}}), 1,
       "Logon { auth: [(\"scheme\", String(\"basic\")), (\"principal\", String(\"neo\")), (\"credentials\", "
       "Redacted)] }"},
      {request(0x6B), 2, "Logoff"},
      {request(0x10, {"RETURN 1"}), 3, "Run { query: \"RETURN 1\", parameters: [], extra: [] }"},
      {request(0x10, {"RETURN $x", BoltValue(), BoltMap{{"db", "a"}}}), 3,
       "Run { query: \"RETURN $x\", parameters: [], extra: [(\"db\", String(\"a\"))] }"},
      {request(0x10, {"q\n", BoltMap{{"x", BoltList{}}}, BoltMap{}, int64_t{9}}), 3,
       "Run { query: \"q\\n\", parameters: [(\"x\", List)], extra: [] }"},
      // Parameter values and statements that set passwords never reach a log.
      {request(0x10, {"CREATE USER u SET PASSWORD $p", BoltMap{{"p", "hunter2"}, {"n", int64_t{1}}}}), 3,
       "Run { query: \"<redacted>\", parameters: [(\"p\", String), (\"n\", Integer)], extra: [] }"},
      {request(0x3F, {n1000}), 4, "Pull { extra: [(\"n\", Integer(1000))] }"},
      {request(0x2F, {BoltMap{{"n", int64_t{-1}}, {"n", int64_t{2}}}}), 5,
       "Discard { extra: [(\"n\", Integer(-1)), (\"n\", Integer(2))] }"},
      {request(0x11), 6, "Begin { extra: [] }"},
      {request(0x12), 7, "Commit"},
      {request(0x13), 8, "Rollback"},
      {request(0x0F, {int64_t{1}, int64_t{2}, int64_t{3}}), 9, "Reset"},
      {request(0x02), 10, "Goodbye"},
      {request(0x66, {BoltMap{}, BoltValue()}), 11, "Route { routing: [], bookmarks: [], db: None }"},
      {request(0x66, {BoltMap{{"address", "h:1"}}, BoltList{"b1", int64_t{3}, "b2"}, "db1"}), 11,
       "Route { routing: [(\"address\", String(\"h:1\"))], bookmarks: [\"b1\", \"b2\"], db: Some(\"db1\") }"},
      {request(0x66, {BoltMap{}, BoltList{}, BoltMap{{"imp_user", "u"}, {"db", "db2"}}}), 11,
       "Route { routing: [], bookmarks: [], db: Some(\"db2\") }"},
      {request(0x66, {BoltMap{}, BoltList{}, BoltMap{{"imp_user", "u"}}}), 11,
       "Route { routing: [], bookmarks: [], db: None }"},
      {request(0x66, {BoltMap{}, int64_t{4}, int64_t{5}}), 11,
       "Route { routing: [], bookmarks: [], db: None }"},
      {request(0x66), 11, "Route { routing: [], bookmarks: [], db: None }"},
      {request(0x54, {int64_t{2}}), 12, "Telemetry { api: 2 }"},
      {request(0x54), 12, "Telemetry { api: 0 }"},
      {request(0x54, {"x"}), 12, "Telemetry { api: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = map_request(c.value);
    // Stops at a refusal, since the checks below read the mapped message.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tag(), c.tag);
    EXPECT_EQ(r->debug_string(), c.text);
  }
}

TEST(MapRequest, RefusalsAreProtocolErrors) {
  // A null is accepted where a map is optional, but a value of another type is refused with its
  // field number and content. The query string has no default: without fields it is "missing
  // field", and null is refused too. Fields are checked in order, so a Run holding 1 and 5 reports
  // field 0 and not the bad map at field 1.
  const struct {
    BoltValue value;
    const char* text;
  } cases[] = {
      {int64_t{1}, "expected structure for client message"},
      {BoltMap{}, "expected structure for client message"},
      {request(0x71), "unknown message tag: 0x71"},
      {request(0x00), "unknown message tag: 0x00"},
      {request(0x70, {BoltMap{}}), "unknown message tag: 0x70"},
      {request(0x10), "missing field"},
      {request(0x10, {BoltValue()}), "expected string at field 0, got Null"},
      {request(0x10, {int64_t{1}, int64_t{5}}), "expected string at field 0, got Integer(1)"},
      {request(0x10, {"RETURN 1", int64_t{5}}), "expected map at field 1, got Integer(5)"},
      {request(0x10, {"RETURN 1", BoltMap{}, "x"}), "expected map at field 2, got String(\"x\")"},
      {request(0x3F, {BoltValue(BoltList{})}), "expected map at field 0, got List([])"},
      {request(0x01, {true}), "expected map at field 0, got Bool(true)"},
      {request(0x66, {BoltValue(BoltList{})}), "expected map at field 0, got List([])"},
  };
  for (const auto& c : cases) {
    auto r = map_request(c.value);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is<ServerError::Protocol>());
    EXPECT_EQ(r.error().get_if<ServerError::Protocol>()->message, c.text);
  }
}

// A BoltMap keeps its entries as a sequence, so a repeated key is neither merged nor dropped. The
// three entries must come out as n = 1, qid = 0, n = 2, which leaves the choice between the two n
// values to whoever reads extra.
TEST(MapRequest, RepeatedKeysStayInOrder) {
  auto r = map_request(request(0x3F, {BoltMap{{"n", int64_t{1}}, {"qid", int64_t{0}}, {"n", int64_t{2}}}}));
  ASSERT_TRUE(r);
  // The pointer refers into r, so it is valid only while r lives, and it is null if the message is
  // another variant.
  const auto* pull = r->get_if<wire::BoltMessage::Pull>();
  ASSERT_NE(pull, nullptr);
  EXPECT_EQ(pull->extra, (BoltMap{{"n", int64_t{1}}, {"qid", int64_t{0}}, {"n", int64_t{2}}}));
}

}  // namespace
}  // namespace server::bolt::session::tests::map_request_test
