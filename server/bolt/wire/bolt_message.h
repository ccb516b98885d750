#pragma once

// BoltMessage: one decoded Bolt request (session::map_request builds it
// from the request structure). Maps are the request's entries in wire order,
// repeated keys kept; which one counts is the consumer's rule (PULL takes the
// first "n" and the first "qid"). PULL's and DISCARD's n and qid stay inside
// `extra`.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/bolt/wire/bolt_value.h"

namespace server::bolt::wire {

class BoltMessage {
 public:
  using Map = BoltMap;

  struct Hello {
    Map extra;
  };
  struct Logon {
    Map auth;
  };
  struct Logoff {};
  struct Run {
    std::string query;
    Map parameters;
    Map extra;
  };
  struct Pull {
    Map extra;
  };
  struct Discard {
    Map extra;
  };
  struct Begin {
    Map extra;
  };
  struct Commit {};
  struct Rollback {};
  struct Reset {};
  struct Goodbye {};
  struct Route {
    Map routing;
    std::vector<std::string> bookmarks;
    std::optional<std::string> db;
  };
  struct Telemetry {
    int64_t api = 0;
  };

  // Alternatives in discriminant order.
  using Payload = std::variant<Hello, Logon, Logoff, Run, Pull, Discard, Begin, Commit, Rollback, Reset,
                               Goodbye, Route, Telemetry>;
  static constexpr int kVariantCount = 13;
  static_assert(std::variant_size_v<Payload> == kVariantCount);

  template <typename Kind>
  requires std::is_constructible_v<Payload, Kind&&> BoltMessage(Kind&& kind)
      : payload_(std::forward<Kind>(kind)) {}

  [[nodiscard]] int tag() const { return static_cast<int>(payload_.index()); }
  template <typename Kind>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Kind>(payload_);
  }
  template <typename Kind>
  [[nodiscard]] const Kind* get_if() const {
    return std::get_if<Kind>(&payload_);
  }
  template <typename Kind>
  [[nodiscard]] Kind* get_if() {
    return std::get_if<Kind>(&payload_);
  }
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] Payload& payload() { return payload_; }

  // The text the connection logs as "received: {}": the variant name and its
  // fields by name, values in their PackStream debug text, e.g.
  // Pull { extra: [("n", Integer(1000))] }, Route { routing: [], bookmarks:
  // [], db: None }. The "credentials" entry of HELLO's extra and LOGON's auth
  // prints as Redacted, RUN's parameters show their names and kinds only
  // (Run { query: "RETURN $x", parameters: [("x", String)], ... }) and a
  // query that may set a password shows as "<redacted>": passwords and
  // tokens never reach a log.
  [[nodiscard]] std::string debug_string() const;

 private:
  Payload payload_;
};

}  // namespace server::bolt::wire
