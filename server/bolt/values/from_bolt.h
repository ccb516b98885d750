#pragma once

// Bolt parameters to engine values. Scalars, lists and maps map one to one
// (bytes become a list of integers, the last of repeated map keys wins);
// structures are read by their tag: temporal values, points (as maps of
// srid, x, y[, z]), vectors (as lists of floats), and the graph structures
// Node, Relationship, UnboundRelationship and Path. The protocol version plays
// no part.
//
// DateTime and DateTimeZoneId carry the UTC instant, as drivers send it: the
// local wall-clock time is the seconds plus the offset (a DateTimeZoneId takes
// its zone's offset at that instant).
//
// Every refusal is ServerError::Protocol with a fixed text; the first failure
// in depth-first order is the one returned. Beyond the texts of each
// structure's fields:
//   "unsupported structure tag 0x{:02X} in parameter"
//   "Date out of range", "LocalDateTime out of range", "DateTime out of range"
//     a date past -262143-01-01 .. 262142-12-31
//   "Duration out of range"           seconds × 10^9 + nanoseconds past 64 bits
//   "parameter nested deeper than 256 levels"
// Nothing wraps: times of day must lie within a day, offsets within ±18 hours,
// and zone names must name a zone of the time-zone database.

#include <vector>

#include "core/property_value.h"
#include "cypher/cypher_value.h"
#include "server/bolt/wire/bolt_value.h"
#include "server/server_error.h"

namespace server::bolt::values {

// Offsets beyond ±18 hours are refused, as the query language refuses them.
inline constexpr int64_t kMaxOffsetSeconds = 18 * 3600;

// One parameter value and everything inside it, as an owned engine value.
[[nodiscard]] ServerResult<cypher::CypherValue> from_bolt_value(const wire::BoltValue& value);

// The fields of a Node structure (at least 4): id, labels (the strings of a
// list; anything else is none), properties. Refuses "invalid Node id".
[[nodiscard]] ServerResult<cypher::CypherValue> node_from_bolt(const std::vector<wire::BoltValue>& fields);
// The fields of a Relationship structure (at least 8): id, start_id, end_id,
// type, properties. Refuses "invalid Relationship id", "... start_id",
// "... end_id", "... type", in that order.
[[nodiscard]] ServerResult<cypher::CypherValue> relationship_from_bolt(
    const std::vector<wire::BoltValue>& fields);
// An UnboundRelationship structure: an Edge without endpoints (0 and 0).
// Refuses "expected UnboundRelationship structure" (another value),
// "invalid UnboundRelationship structure" (fewer than 4 fields),
// "invalid UnboundRelationship id", "invalid UnboundRelationship type".
[[nodiscard]] ServerResult<cypher::CypherValue> unbound_relationship_from_bolt(const wire::BoltValue& value);
// The fields of a Path structure (at least 3): nodes, rels, indices. Each
// index pair (r, n) adds rel |r| (1-based) and node n (0-based); the rel's
// endpoints are the node before it and node n, in that order for r > 0 and
// reversed for r < 0. Refuses "invalid Path nodes list" (no list, or an item
// that is no node), "invalid Path rels list", "invalid Path indices list",
// "invalid Path rel index" (0 or past the rels), "invalid Path node index"
// (past the nodes, or negative).
[[nodiscard]] ServerResult<cypher::CypherValue> path_from_bolt(const std::vector<wire::BoltValue>& fields);

// The properties of a node or relationship: a Map's entries (last of a
// repeated name wins), anything else none. Never fails.
[[nodiscard]] core::PropertyMap properties_from_bolt(const wire::BoltValue& value);
// One property value; a structure is kept as its debug text. Never fails.
[[nodiscard]] core::PropertyValue property_from_bolt(const wire::BoltValue& value);

}  // namespace server::bolt::values
