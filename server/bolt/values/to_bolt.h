#pragma once

// Engine values to Bolt values, in the form of the connection's major
// protocol version (5 or less: graph structures with integer ids, vectors as
// lists; 6 and more: element ids only, vectors as Vector structures).
//
// DateTime and DateTimeZoneId carry the UTC instant: seconds are the local
// wall-clock seconds since the epoch minus the offset, as drivers read them.
//
// Results may hold values nested without bound (a reduce can wrap a list a
// million times); conversion stops past wire::kMaxNesting levels with
// ServerError::Query "value nested deeper than 256 levels cannot be sent".
// Entity references must be materialised first: a NodeRef or EdgeRef, or a
// path that does not alternate nodes and relationships, fails with
// ServerError::Query as well, never reaching the wire.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/property_value.h"
#include "cypher/cypher_value.h"
#include "server/bolt/wire/bolt_value.h"
#include "server/server_error.h"

namespace server::bolt::values {

// The value and everything inside it; the result shares nothing with it.
[[nodiscard]] ServerResult<wire::BoltValue> to_bolt_value(const cypher::CypherValue& value, uint8_t major);

// A stored property. Stored date-times and durations count milliseconds (a
// DateTime structure at offset 0, a Duration of seconds and nanoseconds);
// points become Point2D/Point3D; texts are not interpreted.
[[nodiscard]] wire::BoltValue property_to_bolt_value(const core::PropertyValue& value, uint8_t major);
// A Map with one entry per key, in key order.
[[nodiscard]] wire::BoltValue property_map_to_bolt_value(const core::PropertyMap& map, uint8_t major);

// One String per name, in order; the caller wraps them in a List.
[[nodiscard]] std::vector<wire::BoltValue> string_slice_to_bolt_values(std::span<const std::string> names);

}  // namespace server::bolt::values
