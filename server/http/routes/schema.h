#pragma once

// GET /api/schema: what one database holds, for the console and other
// clients. Query parameter "database" (a name or alias, used as given, even
// when empty); without it the default database. Answer 200, keys in byte
// order:
//   "constraints": {"label", "name", "property", "type": "unique"|"exists"}
//     per constraint, in creation order;
//   "indexes": {"entries", "label", "name", "property"} per node property
//     index, in creation order ("entries": the nodes the index lists in
//     the snapshot); relationship indexes are not listed;
//   "labels", "relationship_types": the names in use, in byte order;
//   "labels_detail", "relationship_types_detail": {"name", "properties"}
//     per label (type) by name, the keys of its first 200 members;
//   "property_keys": {"name", "type"} per key by name, the type of the
//     first value met (see lib/graph_schema.h).
// Refusals: 404 "database '{}' not found" with the name as requested; 500
// with the storage error's text when every reader slot is taken; the
// plain-text 400 of a query string that cannot be decoded.
//
// Everything is read from one read transaction, on the worker pool: the
// walk over the records may be long, and it may wait for the writer to
// finish applying a change.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/graph/graph_access.h"
#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> schema(const AppState& state, Request& request);

// The answer for the database `name`, on the calling thread (it blocks).
[[nodiscard]] Response answer_schema(const AppState& state, std::string_view name);

// The 200 answer's JSON text for a snapshot.
[[nodiscard]] std::string schema_text(const core::graph::GraphAccess& graph);

}  // namespace server::http::routes
