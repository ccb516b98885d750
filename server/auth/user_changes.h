#pragma once

// The changes of users that clients make, over Bolt statements and the HTTP
// API alike: one catalog change, then the whole catalog written into the
// default database's file at once.
//
// A change that cannot be stored is undone and reported: a user dropped in
// memory but still on disk would come back at the next start, and a new
// password would be lost. The undone catalog is then written once more, so
// a failed write whose log did land is not what the next start reads. Changes take turns (the catalog's
// change lock, held from the change to the end of its write), so undoing one never undoes another's, and the
// file always ends with the newest catalog.
//
// Threads: any, but each change runs one bcrypt hash (create, and update
// with a password) and a file write: call them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth/auth_catalog.h"
#include "server/registry/database_registry.h"

namespace server::auth {

struct UserChangeError {
  enum class Kind : uint8_t {
    // The catalog refused it ("user '{}' already exists", "user '{}' does
    // not exist", "bcrypt error: {}"); nothing changed.
    Refused,
    // The catalog could not be written ("failed to persist auth catalog:
    // {}"); the change was undone.
    NotStored,
  };
  Kind kind;
  std::string message;
};

// Where a change is written: the default database's file of `registry`;
// null keeps changes in memory only.
struct CatalogTarget {
  SharedAuthCatalog& catalog;
  registry::DatabaseRegistry* registry = nullptr;
};

[[nodiscard]] std::expected<void, UserChangeError> create_user(CatalogTarget target, std::string_view name,
                                                               std::string_view password, Role role);
[[nodiscard]] std::expected<void, UserChangeError> update_user(CatalogTarget target, std::string_view name,
                                                               std::optional<std::string_view> password,
                                                               std::optional<Role> role);
[[nodiscard]] std::expected<void, UserChangeError> remove_user(CatalogTarget target, std::string_view name);

// Writes the catalog as it is now into the default database's file (see
// DatabaseRegistry::store_user_catalog). Fails with "failed to persist auth
// catalog: {}", which is also logged at ERROR.
[[nodiscard]] std::expected<void, std::string> persist_catalog(SharedAuthCatalog& catalog,
                                                               registry::DatabaseRegistry& registry);

}  // namespace server::auth
