/*
 * Pins how an error becomes the code, text and metadata that a Bolt client gets in a FAILURE. A
 * query error passes through engine_error_message, which turns it into a ServerError, then through
 * classify_engine_error, which picks the status code and the bare message. From a code and a
 * message, failure lays out the metadata by protocol version. The two tables of engine errors are
 * checked against the kind counts, so a kind added without a row fails here.
 */
#include "server/bolt/session/bolt_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "core/tx/writer_wait.h"
#include "cypher/frame/cancel_token.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session::bolt_status::tests::bolt_status_test {
namespace {

using core::StorageError;
using cypher::QueryError;
using Kind = QueryError::Kind;
namespace codes = statement::status_codes;

// Every storage error reaching a client inside a query, and the code it is
// answered with. The message is always the storage error's own text.
TEST(BoltStatusTest, EveryStorageErrorKind) {
  // Rows stand in tag order, because the loop below takes the index as the expected tag:
  // NodeNotFound is row 0 and must answer 0 from tag(). A new storage error goes in at the place
  // of its tag.
  const std::pair<StorageError, std::string_view> cases[] = {
      {StorageError::NodeNotFound{core::NodeId{7}}, codes::kEntityNotFound},
      {StorageError::EdgeNotFound{core::EdgeId{7}}, codes::kEntityNotFound},
      {StorageError::NodeHasEdges{core::NodeId{7}}, codes::kUnknownError},
      {StorageError::DuplicateLabel{core::NodeId{7}, "A"}, codes::kUnknownError},
      {StorageError::LabelNotFound{core::NodeId{7}, "A"}, codes::kUnknownError},
      {StorageError::SourceNodeNotFound{core::NodeId{7}}, codes::kUnknownError},
      {StorageError::TargetNodeNotFound{core::NodeId{7}}, codes::kUnknownError},
      {StorageError::io(-5), codes::kUnknownError},
      {StorageError::InvalidFormat{"x"}, codes::kUnknownError},
      {StorageError::UnsupportedVersion{9}, codes::kUnknownError},
      {StorageError::ChecksumMismatch{1, 2, 3}, codes::kUnknownError},
      {StorageError::HeaderChecksumMismatch{}, codes::kUnknownError},
      {StorageError::PageFull{1}, codes::kUnknownError},
      {StorageError::PageNotFound{1}, codes::kUnknownError},
      {StorageError::Serialization{"x"}, codes::kUnknownError},
      {StorageError::Decompression{"x"}, codes::kUnknownError},
      {StorageError::DatabaseLocked{"/d"}, codes::kUnknownError},
      {StorageError::RecordTooLarge{9, 8}, codes::kUnknownError},
      {StorageError::SlotTombstoned{1, 2}, codes::kUnknownError},
      {StorageError::WalCorrupted{"x"}, codes::kUnknownError},
      {StorageError::WalRecoveryFailed{"x"}, codes::kUnknownError},
      {StorageError::IndexError{"index 'i' not found"}, codes::kUnknownError},
      {StorageError::ConstraintError{"constraint 'c' already exists"}, codes::kConstraintValidationFailed},
      {StorageError::ConstraintViolation{"unique"}, codes::kConstraintValidationFailed},
      {StorageError::ReadOnlyTransaction{}, codes::kUnknownError},
      {StorageError::TransactionFinished{}, codes::kUnknownError},
      {StorageError::WriteConflict{"node 1"}, codes::kDeadlockDetected},
      {StorageError::TooManyReaders{64}, codes::kDeadlockDetected},
      {StorageError::MemoryLimitExceeded{2, 1}, codes::kMemoryPoolOutOfMemory},
  };
  static_assert(std::size(cases) == StorageError::kKindCount);
  for (int tag = 0; tag < StorageError::kKindCount; ++tag) {
    const auto& [storage, code] = cases[tag];
    // With the row count fixed by the static_assert, this match proves that each tag has exactly
    // one row. A misplaced row would shift those after it, so the test stops at the first
    // mismatch.
    ASSERT_EQ(storage.tag(), tag);
    const ServerError error = engine_error_message(QueryError(storage));
    ASSERT_TRUE(error.is<ServerError::Graph>()) << storage.message();
    // The prefix belongs to the display only: PageFull{1} displays as "graph error: page 1 is
    // full", while its classified message is "page 1 is full".
    EXPECT_EQ(error.message(), "graph error: " + storage.message());
    EXPECT_EQ(classify_engine_error(error), (Classified{code, storage.message()})) << storage.message();
  }
}

// Every kind of query error: the family decides the server variant and the
// text, the kind the code.
TEST(BoltStatusTest, EveryQueryErrorKind) {
  // The variant follows the constructor, not the kind: syntax gives 4, type 5, semantic 6, runtime
  // 7 and a wrapped storage error 8. Setting another kind changes the code alone, so a syntax
  // error of kind Semantic stays variant 4 and keeps its position text, but is answered with
  // kSemanticError.
  struct Case {
    QueryError error;
    int variant;  // ServerError tag
    std::string_view code;
    std::string_view message;
  };
  // Row order is free here, since the kinds are collected as the rows run. Take care with
  // WriteConflict: with the text "node 1" the storage table expects kDeadlockDetected, while a
  // text starting with kWriterWaitText expects kLockAcquisitionTimeout. The storage error is the
  // same, so changing how that text is built can change the code.
  const Case cases[] = {
      {QueryError::syntax("unexpected 'x'", 7), 4, codes::kSyntaxError, "at position 7: unexpected 'x'"},
      // The semantic checks keep a syntax error's text.
      {QueryError::syntax("variable `x` not defined", 0).with_kind(Kind::Semantic), 4, codes::kSemanticError,
       "at position 0: variable `x` not defined"},
      {QueryError::semantic("expected parameter $p").with_kind(Kind::ParameterMissing), 6,
       codes::kParameterMissing, "expected parameter $p"},
      {QueryError::semantic("unknown function: f").with_kind(Kind::EntityNotFound), 6, codes::kEntityNotFound,
       "unknown function: f"},
      {QueryError::type("cannot add"), 5, codes::kTypeError, "cannot add"},
      {QueryError::runtime("range step 0").with_kind(Kind::Argument), 7, codes::kTypeError, "range step 0"},
      {QueryError::runtime("division by zero").with_kind(Kind::Arithmetic), 7, codes::kTypeError,
       "division by zero"},
      {QueryError::runtime("procedure failed").with_kind(Kind::Procedure), 7, codes::kSemanticError,
       "procedure failed"},
      {QueryError::runtime("unique").with_kind(Kind::Constraint), 7, codes::kConstraintValidationFailed,
       "unique"},
      {QueryError::runtime("conflict").with_kind(Kind::Conflict), 7, codes::kDeadlockDetected, "conflict"},
      {QueryError::runtime("query timed out").with_kind(Kind::Timeout), 7, codes::kTransactionTimedOut,
       "query timed out"},
      {QueryError::runtime("budget spent").with_kind(Kind::Memory), 7, codes::kMemoryPoolOutOfMemory,
       "budget spent"},
      {QueryError(StorageError::PageFull{1}), 8, codes::kUnknownError, "page 1 is full"},
      // Stopped by the server's stop, not by its time; by its client, by
      // its time.
      {cypher::frame::cancelled_error(cypher::frame::CancelReason::ShuttingDown), 7,
       codes::kDatabaseUnavailable, "query cancelled: the server is shutting down"},
      {cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone), 7,
       codes::kTransactionTimedOut, "query cancelled: its client went away"},
      // A writer's bounded wait ran out: no deadlock, a lock wait.
      {QueryError(StorageError::WriteConflict{std::string(core::tx::kWriterWaitText) + "30 ms"}), 8,
       codes::kLockAcquisitionTimeout,
       "lock wait timed out: another transaction kept the database for writing longer than 30 ms"},
      {QueryError::runtime("x"), 7, codes::kExecutionFailed, "x"},
      {QueryError::runtime("bad state").with_kind(Kind::Internal), 7, codes::kUnknownError, "bad state"},
      // Words in the text decide nothing.
      {QueryError::semantic("Unknown parameter not found"), 6, codes::kSemanticError,
       "Unknown parameter not found"},
      {QueryError::runtime("deadlock on a constraint: memory limit exceeded"), 7, codes::kExecutionFailed,
       "deadlock on a constraint: memory limit exceeded"},
  };
  std::vector<Kind> seen;
  for (const Case& c : cases) {
    seen.push_back(c.error.kind());
    const ServerError error = engine_error_message(c.error);
    EXPECT_EQ(error.tag(), c.variant) << c.message;
    EXPECT_EQ(classify_engine_error(error), (Classified{c.code, std::string(c.message)})) << c.message;
  }
  // Checks the other direction: every kind must have been met in some row, and one that was not is
  // reported by name. The cast relies on the kinds being numbered from 0 to kKindCount - 1 without
  // gaps.
  for (int k = 0; k < QueryError::kKindCount; ++k)
    EXPECT_NE(std::ranges::find(seen, static_cast<Kind>(k)), seen.end())
        << cypher::kind_info(static_cast<Kind>(k)).name;
  // The display keeps the family's prefix; the FAILURE message does not.
  EXPECT_EQ(engine_error_message(QueryError::syntax("unexpected 'x'", 7)).message(),
            "syntax error: at position 7: unexpected 'x'");
}

TEST(BoltStatusTest, TheServersOwnVariants) {
  EXPECT_EQ(classify_engine_error(ServerError::protocol("unexpected RUN")),
            (Classified{codes::kRequestInvalid, "unexpected RUN"}));
  // These four share kUnknownError. The expected text is each error's own message(), so nothing is
  // cut from it, whereas a syntax or graph error loses its display prefix.
  const ServerError others[] = {
      ServerError(IoError::custom(IoError::Kind::UnexpectedEof, "early eof")),
      ServerError::packstream("unknown marker byte: 0xC4"),
      ServerError::handshake("no supported Bolt version found"),
      ServerError(ServerError::ConnectionClosed{}),
  };
  for (const ServerError& e : others)
    EXPECT_EQ(classify_engine_error(e), (Classified{codes::kUnknownError, e.message()}));
  // Raised by the session itself, a query variant takes its family's kind.
  EXPECT_EQ(classify_engine_error(ServerError::SyntaxError{"malformed"}),
            (Classified{codes::kSyntaxError, "malformed"}));
  // A Graph error made from a storage error is coded by that error, as with kDeadlockDetected for
  // WriteConflict{"node 1"}. Built from text alone it gets kUnknownError.
  EXPECT_EQ(classify_engine_error(ServerError::Graph{"x"}), (Classified{codes::kUnknownError, "x"}));
}

// The result refers into the response, so the response must outlive it; the callers keep it in a
// named local for that reason. With another payload the check is recorded as failed and an empty
// static map is returned, so there is still something to refer to. ASSERT_NE would not compile
// here, because it returns without a value.
const wire::BoltMap& metadata(const wire::BoltResponse& response) {
  const auto* failure = std::get_if<wire::BoltResponse::Failure>(&response.payload());
  EXPECT_NE(failure, nullptr);
  static const wire::BoltMap kNone;
  return failure != nullptr ? failure->metadata : kNone;
}

// Keeps the map's own order and any repeats, so comparing the result with a list of keys pins
// their positions as well as their names.
std::vector<std::string> keys(const wire::BoltMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Every kind's code in the FAILURE of every protocol version: the keys of
// each version, the code under "code" (and from 5.7 under "neo4j_code", with
// its GQLSTATUS and the message again as "description").
TEST(BoltStatusTest, FailureMetadataOfEveryKindInEveryVersion) {
  struct Version {
    uint8_t major;
    uint8_t minor;
    std::vector<std::string> keys;
  };
  // Each layout extends the one before it, so code and message hold positions 0 and 1 in every
  // version, and the index checks below need no case for them.
  const std::vector<std::string> plain = {"code", "message"};
  const std::vector<std::string> diagnostic = {"code", "message", "diagnostic_record"};
  const std::vector<std::string> both = {"code",       "message",    "diagnostic_record",
                                         "neo4j_code", "gql_status", "description"};
  // The rows sit on both sides of each change: 5.5 is still plain, 5.6 adds the diagnostic record,
  // 5.7 adds the last three keys. 6.0 guards against comparing the minor number alone, since its 0
  // is below 6 and yet it gets the full set.
  const Version versions[] = {
      {5, 1, plain}, {5, 4, plain}, {5, 5, plain}, {5, 6, diagnostic},
      {5, 7, both},  {5, 8, both},  {6, 0, both},
  };
  for (int k = 0; k < QueryError::kKindCount; ++k) {
    const std::string_view code = cypher::kind_info(static_cast<Kind>(k)).status_code;
    for (const Version& v : versions) {
      const wire::BoltResponse response = failure(v.major, v.minor, code, "m");
      const wire::BoltMap& map = metadata(response);
      // The versions are widened to int because a uint8_t would be printed as a character.
      EXPECT_EQ(keys(map), v.keys) << code << " " << int{v.major} << "." << int{v.minor};
      EXPECT_EQ(map[0].second, wire::BoltValue(code));
      EXPECT_EQ(map[1].second, wire::BoltValue("m"));
      if (map.size() == 6) {
        EXPECT_EQ(map[3].second, wire::BoltValue(code));
        EXPECT_EQ(map[4].second, wire::BoltValue(gql_status(code)));
        EXPECT_EQ(map[5].second, wire::BoltValue("m"));
      }
    }
  }
}

// The GQLSTATUS of every code sent: five characters, the class of the
// standard where the code has one, else the general processing error.
TEST(BoltStatusTest, EveryCodeHasAGqlStatusOfItsClass) {
  // Expectations are prefixes: "42" fixes only the class and leaves the last three characters
  // open, while the five-character entries fix the whole status.
  const std::pair<std::string_view, std::string_view> classes[] = {
      {codes::kSyntaxError, "42001"},      {codes::kSemanticError, "42"},
      {codes::kParameterMissing, "42"},    {codes::kEntityNotFound, "42"},
      {codes::kForbidden, "42"},           {codes::kUnauthorized, "42"},
      {codes::kTypeError, "22"},           {codes::kAccessMode, "25"},
      {codes::kDeadlockDetected, "50N42"}, {codes::kTransactionTimedOut, "50N42"},
      {codes::kUnknownError, "50N42"},
  };
  for (const auto& [code, prefix] : classes) EXPECT_TRUE(gql_status(code).starts_with(prefix)) << code;
  // The table above names only some codes, so this loop checks the form of the status for each one
  // listed in kAll. A code left out of that list is not checked here.
  for (const std::string_view code : codes::kAll) {
    const std::string_view status = gql_status(code);
    EXPECT_EQ(status.size(), 5u) << code;
    EXPECT_TRUE(std::ranges::all_of(status, [](char c) { return std::isdigit(c) || std::isupper(c); }))
        << code;
  }
}

TEST(BoltStatusTest, TheDiagnosticRecordFollowsTheCode) {
  const auto record = [](std::string_view severity, std::string_view classification) {
    return wire::BoltValue(wire::BoltMap{
        {"OPERATION", ""},
        {"OPERATION_CODE", "0"},
        {"CURRENT_SCHEMA", "/"},
        {"_status_parameters", wire::BoltMap{}},
        {"_severity", severity},
        {"_classification", classification},
    });
  };
  // Severity and classification are both derived from the code: the transient row is a WARNING,
  // the others an ERROR. "Neo.clienterror.X.Y" shows the effect of case, as it lands in
  // DATABASE_ERROR and not in CLIENT_ERROR.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {codes::kDeadlockDetected, "WARNING", "TRANSIENT_ERROR"},
      {codes::kSyntaxError, "ERROR", "CLIENT_ERROR"},
      {codes::kUnknownError, "ERROR", "DATABASE_ERROR"},
      // Case-sensitive tests on the whole code; an empty one is copied.
      {"Neo.clienterror.X.Y", "ERROR", "DATABASE_ERROR"},
      {"", "ERROR", "DATABASE_ERROR"},
  };
  for (const auto& [code, severity, classification] : cases) {
    const wire::BoltResponse response = failure(6, 0, code, "");
    const wire::BoltMap& map = metadata(response);
    // Version 6.0 was chosen above because it carries all six keys. The size is asserted before
    // the fixed positions are read, position 2 being the diagnostic record.
    ASSERT_EQ(map.size(), 6U);
    EXPECT_EQ(map[0].second, wire::BoltValue(code));
    EXPECT_EQ(map[1].second, wire::BoltValue(""));
    EXPECT_EQ(map[2].second, record(severity, classification)) << code;
  }
}

// Ties the two tables together. The status test walks kAll only, so a kind whose code is absent
// from that list could be sent to a client without its GQLSTATUS having been checked for form.
TEST(BoltStatusTest, EveryCodeOfTheKindTableIsOneTheServerSends) {
  for (int k = 0; k < QueryError::kKindCount; ++k) {
    const std::string_view code = cypher::kind_info(static_cast<Kind>(k)).status_code;
    EXPECT_NE(std::ranges::find(codes::kAll, code), codes::kAll.end()) << code;
  }
}

}  // namespace
}  // namespace server::bolt::session::bolt_status::tests::bolt_status_test
