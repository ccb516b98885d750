#pragma once

// What the three bulk imports share about their requests: the refusal that
// answers a request before anything was written, the members of the JSON
// body, and the database the request names.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "server/registry/database_registry.h"

namespace server::import {

// A request refused before anything was written: the status and the text
// of its {"error": ...} answer.
struct Refusal {
  unsigned status = 400;
  std::string message;
};

// The member `key` of `body` when it is an object that has it; the
// pointer lives as long as `body`.
[[nodiscard]] const boost::json::value* member(const boost::json::value& body, std::string_view key);

// The name a request's `database` string gives, else the default
// database's.
[[nodiscard]] std::string database_name(const registry::DatabaseRegistry& registry,
                                        const boost::json::value& body);

// The database a request names by its `database` string (a name or an
// alias, used as given: an alias wins), else the default one; 404 "database '{}' not
// found" and 403 "database '{}' is read-only" refusals.
[[nodiscard]] std::expected<std::shared_ptr<registry::DatabaseEntry>, Refusal> resolve_database(
    const registry::DatabaseRegistry& registry, const boost::json::value& body);

}  // namespace server::import
