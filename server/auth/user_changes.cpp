#include "server/auth/user_changes.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/util/function_ref.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::auth {

namespace {

// One change under the change lock: `change` edits the catalog under its
// write lock; when the file then cannot be written, the record under `name`
// goes back to what it was.
std::expected<void, UserChangeError> change_and_store(
    CatalogTarget target, std::string_view name,
    core::util::FunctionRef<std::expected<void, std::string>(AuthCatalog&)> change) {
  const std::lock_guard changing(target.catalog.changes);
  std::optional<UserRecord> before;
  {
    const std::unique_lock lock(target.catalog.mutex);
    if (const UserRecord* found = target.catalog.catalog.find(name)) before = *found;
    if (auto r = change(target.catalog.catalog); !r)
      return std::unexpected(UserChangeError{UserChangeError::Kind::Refused, std::move(r.error())});
  }
  if (target.registry == nullptr) return {};
  auto stored = persist_catalog(target.catalog, *target.registry);
  if (stored) return {};
  {
    const std::unique_lock lock(target.catalog.mutex);
    if (before) {
      target.catalog.catalog.insert_record(std::string(name), std::move(*before));
    } else {
      (void)target.catalog.catalog.remove_user(name);
    }
  }
  // The failed write may have reached its log, which the next open would
  // replay: the catalog as it is again goes after it (a failure is logged).
  (void)persist_catalog(target.catalog, *target.registry);
  return std::unexpected(UserChangeError{UserChangeError::Kind::NotStored, std::move(stored.error())});
}

}  // namespace

std::expected<void, UserChangeError> create_user(CatalogTarget target, std::string_view name,
                                                 std::string_view password, Role role) {
  return change_and_store(target, name,
                          [&](AuthCatalog& catalog) { return catalog.create_user(name, password, role); });
}

std::expected<void, UserChangeError> update_user(CatalogTarget target, std::string_view name,
                                                 std::optional<std::string_view> password,
                                                 std::optional<Role> role) {
  return change_and_store(target, name,
                          [&](AuthCatalog& catalog) { return catalog.update_user(name, password, role); });
}

std::expected<void, UserChangeError> remove_user(CatalogTarget target, std::string_view name) {
  return change_and_store(target, name, [&](AuthCatalog& catalog) { return catalog.remove_user(name); });
}

std::expected<void, std::string> persist_catalog(SharedAuthCatalog& catalog,
                                                 registry::DatabaseRegistry& registry) {
  auto stored = registry.store_user_catalog([&] {
    const std::shared_lock lock(catalog.mutex);
    return catalog.catalog.serialize();
  });
  if (stored) return {};
  std::string message = fmt::format("failed to persist auth catalog: {}", stored.error());
  SKV_ERROR(log_targets::kAuth, "{}", message);
  return std::unexpected(std::move(message));
}

}  // namespace server::auth
