#pragma once

// BoltResponse: one answer to send on a Bolt connection. The session and the
// PULL handler build them; the connection turns each into its structure
// (response_structure), encodes and frames it just before sending.

#include <variant>

#include "server/bolt/wire/bolt_value.h"

namespace server::bolt::wire {

class BoltResponse {
 public:
  // Metadata pairs in the order the producer added them; keys may repeat and
  // are sent as they are.
  struct Success {
    BoltMap metadata;
  };
  struct Failure {
    BoltMap metadata;
  };
  struct Ignored {};
  // One result row, values in column order.
  struct Record {
    BoltList fields;
  };

  // Alternatives in tag order.
  using Payload = std::variant<Success, Failure, Ignored, Record>;

  template <typename Kind>
  requires std::is_constructible_v<Payload, Kind&&> BoltResponse(Kind&& kind)
      : payload_(std::forward<Kind>(kind)) {}

  [[nodiscard]] int tag() const { return static_cast<int>(payload_.index()); }
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] Payload& payload() { return payload_; }

 private:
  Payload payload_;
};

}  // namespace server::bolt::wire
