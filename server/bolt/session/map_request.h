#pragma once

// Turning a decoded request structure into a wire::BoltMessage. Lenient about
// optional arguments (a missing or Null map is empty, fields past the known
// ones are ignored), strict about their kinds. Every failure is
// ServerError::Protocol, after which the connection closes without an answer:
//   "expected structure for client message"   the value is no structure
//   "unknown message tag: 0x{:02X}"           not a request tag
//   "missing field"                           RUN without fields
//   "expected string at field {}, got {}"     RUN's query is no string
//   "expected map at field {}, got {}"        a map argument of another kind

#include "server/bolt/wire/bolt_message.h"
#include "server/bolt/wire/bolt_value.h"
#include "server/server_error.h"

namespace server::bolt::session {

// Request tags.
inline constexpr uint8_t kHelloTag = 0x01;
inline constexpr uint8_t kGoodbyeTag = 0x02;
inline constexpr uint8_t kResetTag = 0x0F;
inline constexpr uint8_t kRunTag = 0x10;
inline constexpr uint8_t kBeginTag = 0x11;
inline constexpr uint8_t kCommitTag = 0x12;
inline constexpr uint8_t kRollbackTag = 0x13;
inline constexpr uint8_t kDiscardTag = 0x2F;
inline constexpr uint8_t kPullTag = 0x3F;
inline constexpr uint8_t kTelemetryTag = 0x54;
inline constexpr uint8_t kRouteTag = 0x66;
inline constexpr uint8_t kLogonTag = 0x6A;
inline constexpr uint8_t kLogoffTag = 0x6B;

// Consumes the value; what is not moved into the message is released.
// ROUTE's third field may be a database name, Null, or a map whose "db" entry
// (a string) names it; any other kind means no database.
[[nodiscard]] ServerResult<wire::BoltMessage> map_request(wire::BoltValue value);

}  // namespace server::bolt::session
