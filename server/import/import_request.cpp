/*
 * Settles which database a bulk import goes to: the JSON body yields a name, the registry a shared
 * entry, and an unknown or read-only one ends as a refusal.
 */
#include "server/import/import_request.h"

#include <fmt/format.h>

#include "server/registry/database_name.h"

namespace server::import {

namespace json = boost::json;

const json::value* member(const json::value& body, std::string_view key) {
  // get_object requires an object, so the kind is tested first; a body of [] simply has no
  // members.
  return body.is_object() ? body.get_object().if_contains(key) : nullptr;
}

std::string database_name(const registry::DatabaseRegistry& registry, const json::value& body) {
  const json::value* named = member(body, "database");
  // A number or null here counts as not given.
  return named && named->is_string() ? server::registry::normalise_database_name(named->get_string())
                                     : registry.default_name();
}

std::expected<std::shared_ptr<registry::DatabaseEntry>, Refusal> resolve_database(
    const registry::DatabaseRegistry& registry, const json::value& body) {
  const std::string name = database_name(registry, body);
  std::shared_ptr<registry::DatabaseEntry> entry = registry.get(name);
  if (!entry) return std::unexpected(Refusal{404, fmt::format("database '{}' not found", name)});
  if (entry->read_only) return std::unexpected(Refusal{403, fmt::format("database '{}' is read-only", name)});
  return entry;
}

}  // namespace server::import
