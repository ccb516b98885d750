#pragma once

// ServerError: every failure on the Bolt side of the server. The protocol
// layer (handshake, framing, PackStream, value mapping) and the Bolt session
// raise it; the session turns it into a FAILURE, the connection task logs the
// one that ends a connection, start-up returns it when the Bolt listener
// fails. The HTTP side answers with its own JSON errors instead.
//
// message() is the display text clients and logs read ("protocol error:
// expected map at field 0, got Integer"); debug_string() names the variant and
// quotes its payload, for the process's last line and for tests.

#include <expected>
#include <string>
#include <variant>

#include "core/util/tagged_error.h"
#include "cypher/query_error.h"
#include "server/io_error.h"

namespace server {

class ServerError : public core::util::TaggedError<ServerError> {
 public:
  struct Io {
    IoError error;
  };
  struct PackStream {
    std::string message;
  };
  struct Protocol {
    std::string message;
  };
  struct Handshake {
    std::string message;
  };
  // The five failures of a query keep the engine error's kind, which alone
  // decides the status code a client is answered with; raised without one,
  // they take their family's.
  struct SyntaxError {
    std::string message;
    cypher::QueryError::Kind kind = cypher::QueryError::Kind::Syntax;
  };
  struct TypeError {
    std::string message;
    cypher::QueryError::Kind kind = cypher::QueryError::Kind::Type;
  };
  struct SemanticError {
    std::string message;
    cypher::QueryError::Kind kind = cypher::QueryError::Kind::Semantic;
  };
  struct Query {
    std::string message;
    cypher::QueryError::Kind kind = cypher::QueryError::Kind::Runtime;
  };
  struct Graph {
    std::string message;
    cypher::QueryError::Kind kind = cypher::QueryError::Kind::Storage;
  };
  // The peer ended the stream where a new handshake or request could start.
  struct ConnectionClosed {};

  // Alternatives in tag order.
  using Payload = std::variant<Io, PackStream, Protocol, Handshake, SyntaxError, TypeError, SemanticError,
                               Query, Graph, ConnectionClosed>;
  static constexpr int kKindCount = 10;
  static_assert(std::variant_size_v<Payload> == kKindCount);

  template <typename Kind>
  requires std::is_constructible_v<Payload, Kind&&> ServerError(Kind&& kind)
      : payload_(std::forward<Kind>(kind)) {}
  ServerError(IoError error) : payload_(Io{std::move(error)}) {}

  [[nodiscard]] static ServerError packstream(std::string message) {
    return ServerError(PackStream{std::move(message)});
  }
  [[nodiscard]] static ServerError protocol(std::string message) {
    return ServerError(Protocol{std::move(message)});
  }
  [[nodiscard]] static ServerError handshake(std::string message) {
    return ServerError(Handshake{std::move(message)});
  }

  [[nodiscard]] const Payload& payload() const { return payload_; }

  // The variant's prefix and its payload unchanged ("protocol error: {}").
  [[nodiscard]] std::string message() const;
  // Protocol("invalid Date structure"), ConnectionClosed, Io(Os { ... }). The
  // pretty form puts the payload on its own line, indented four spaces and
  // followed by a comma, and the closing parenthesis on the next line.
  [[nodiscard]] std::string debug_string(bool pretty = false) const;
  // The error this one wraps: the I/O error of Io, nullptr for the others.
  // Valid as long as this ServerError is.
  [[nodiscard]] const IoError* source() const;

 private:
  Payload payload_;
};

template <typename T>
using ServerResult = std::expected<T, ServerError>;

}  // namespace server
