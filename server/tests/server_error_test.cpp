/*
 * Pins down the texts and codes that ServerError and the IoError it can carry give to callers. A
 * table drives one test through tag, display text and one-line debug text, and the other tests
 * cover the indented debug form, source() and the conversion from std::error_code. Expected errno
 * numbers and messages are those of Linux with glibc, so they differ on other platforms. The tests
 * share no state and can run in any order.
 */
#include "server/server_error.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace server::tests::server_error_test {
namespace {

// One table row; `error` is built by implicit conversion from an IoError or a variant's payload
// struct, or taken from a factory function.
struct TextCase {
  ServerError error;
  int tag;
  std::string display;
  std::string debug;
};

TEST(ServerError, TagsDisplayAndDebugTextsOfEveryVariant) {
  const TextCase cases[] = {
      {IoError::custom(IoError::Kind::UnexpectedEof, "early eof"), 0, "I/O error: early eof",
       "Io(Custom { kind: UnexpectedEof, message: \"early eof\" })"},
      {ServerError::packstream("unknown marker byte: 0xC4"), 1, "PackStream error: unknown marker byte: 0xC4",
       "PackStream(\"unknown marker byte: 0xC4\")"},
      {ServerError::protocol("invalid Date structure"), 2, "protocol error: invalid Date structure",
       "Protocol(\"invalid Date structure\")"},
      {ServerError::handshake("no supported Bolt version found"), 3,
       "handshake error: no supported Bolt version found", "Handshake(\"no supported Bolt version found\")"},
      {ServerError::SyntaxError{"at position 7: unexpected 'x'"}, 4,
       "syntax error: at position 7: unexpected 'x'", "SyntaxError(\"at position 7: unexpected 'x'\")"},
      {ServerError::TypeError{"expected \"a\"\n"}, 5, "type error: expected \"a\"\n",
       "TypeError(\"expected \\\"a\\\"\\n\")"},
      {ServerError::SemanticError{"x"}, 6, "semantic error: x", "SemanticError(\"x\")"},
      {ServerError::Query{"division by zero"}, 7, "query error: division by zero",
       "Query(\"division by zero\")"},
      {ServerError::Graph{"node node#7 not found"}, 8, "graph error: node node#7 not found",
       "Graph(\"node node#7 not found\")"},
      {ServerError::ConnectionClosed{}, 9, "connection closed", "ConnectionClosed"},
  };
  for (const TextCase& c : cases) {
    // EXPECT failures do not stop the loop, so the debug text labels which row failed.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.message(), c.display);
    // The fmt formatter has to agree with message().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(ServerError, PrettyDebugPutsThePayloadOnItsOwnLine) {
  EXPECT_EQ(ServerError::protocol("invalid Date structure").debug_string(true),
            "Protocol(\n    \"invalid Date structure\",\n)");
  EXPECT_EQ(ServerError(ServerError::ConnectionClosed{}).debug_string(true), "ConnectionClosed");
  // Nesting adds four spaces per level, and every payload or field line ends in a comma.
  EXPECT_EQ(ServerError(IoError::from_errno(ECONNRESET)).debug_string(true),
            "Io(\n    Os {\n        code: 104,\n        kind: ConnectionReset,\n"
            "        message: \"Connection reset by peer\",\n    },\n)");
}

TEST(ServerError, OnlyIoHasASource) {
  // A negated errno, as system interfaces may return it, is accepted too: -98 comes back as code
  // 98.
  const ServerError io(IoError::from_errno(-EADDRINUSE));
  // ASSERT, because the next lines dereference the pointer.
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->kind(), IoError::Kind::AddrInUse);
  EXPECT_EQ(io.source()->code(), EADDRINUSE);
  EXPECT_EQ(io.message(), "I/O error: Address already in use (os error 98)");
  EXPECT_EQ(io.debug_string(), "Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })");
  EXPECT_EQ(ServerError::protocol("x").source(), nullptr);
  EXPECT_EQ(ServerError(ServerError::ConnectionClosed{}).source(), nullptr);
}

TEST(IoError, FromErrorCodeKeepsSystemCodesAndOtherTexts) {
  const IoError sys = IoError::from_error_code(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(sys.kind(), IoError::Kind::BrokenPipe);
  EXPECT_EQ(sys.code(), EPIPE);
  // An iostream-category code is no errno: its value 1 would read as EPERM, so code() stays 0 and
  // the message has no "(os error N)" suffix.
  const IoError other = IoError::from_error_code(std::make_error_code(std::io_errc::stream));
  EXPECT_EQ(other.kind(), IoError::Kind::Other);
  EXPECT_EQ(other.code(), 0);
  EXPECT_EQ(other.message(), other.text());
}

}  // namespace
}  // namespace server::tests::server_error_test
