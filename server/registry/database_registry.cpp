#include "server/registry/database_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/format/escape.h"
#include "core/memory_accounting.h"
#include "core/storage/database.h"
#include "core/storage/file_limits.h"
#include "core/storage/path_lock.h"
#include "core/util/try.h"
#include "server/heap_pages.h"
#include "server/logging/log.h"
#include "server/registry/db_load_pool.h"

namespace server::registry {

namespace {

constexpr std::string_view kLogTarget = "skelvorn_server::registry";

using core::storage::Database;

// Well-formed UTF-8 without control characters (C0, DEL, C1): a name that
// reads back the same after a restart and prints on one line.
bool plain_text(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const int n = core::format::decode_utf8(text.substr(at), c);
    if (n == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A name of a database file directly inside the data directory whose
// lock, temporary and log files can be named too.
bool valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !plain_text(name)) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return Database::file_names_fit(name);
}

}  // namespace

bool valid_database_name(std::string_view name) {
  return !name.empty() && valid_file_name(std::string(name) + ".skdb");
}

DatabaseRegistry::DatabaseRegistry(core::storage::FileSystem& fs, std::optional<std::string> data_dir,
                                   std::string default_name, std::optional<uint64_t> memory_limit)
    : fs_(&fs),
      memory_limit_(memory_limit),
      default_name_(std::move(default_name)),
      data_dir_(std::move(data_dir)) {}

std::shared_ptr<DatabaseEntry> DatabaseRegistry::make_entry(std::optional<std::string> path,
                                                            core::graph::GraphStore store,
                                                            std::optional<uint64_t> tx_memory_limit) {
  auto entry = std::make_shared<DatabaseEntry>();
  entry->file_path = std::move(path);
  // Every store of the registry can be saved to a database file.
  if (!store.save_limits()) core::storage::hold_to_file_limits(store);
  // Saved only whole, from a copy: nothing would ever read or empty the
  // change sets.
  store.set_change_tracking(false);
  entry->tx_manager = std::make_shared<core::tx::TxManager>(std::move(store));
  entry->tx_manager->set_memory_limit(tx_memory_limit);
  return entry;
}

core::StorageResult<std::unique_ptr<DatabaseRegistry>> DatabaseRegistry::load_data_dir(
    core::storage::FileSystem& fs, std::string data_dir, std::string default_name,
    std::optional<uint64_t> memory_limit, std::vector<uint8_t>* default_catalog) {
  auto registry =
      std::make_unique<DatabaseRegistry>(fs, std::move(data_dir), std::move(default_name), memory_limit);
  const std::string& dir = *registry->data_dir_;
  DatabaseMap& databases = registry->databases_;
  if (default_catalog != nullptr) default_catalog->clear();
  TRY(scan_data_dir(fs, dir, [&](ScannedDatabase db) {
    // The catalog lives in the default database's file: it is read where it
    // is written, also when the data is a directory.
    if (default_catalog != nullptr && db.name == registry->default_name_)
      *default_catalog = std::move(db.aux_blob);
    auto entry = registry->make_entry(std::move(db.path), std::move(db.store));
    entry->in_database_heap = true;
    databases.insert_or_assign(std::move(db.name), std::move(entry));
  }));

  if (!databases.contains(registry->default_name_)) {
    const std::string path = core::storage::join_path(dir, registry->default_name_ + ".skdb");
    SKV_INFO(kLogTarget, "no '{}' database found in {}, creating empty default", registry->default_name_,
             dir);
    // A file that is there but did not load (damaged, or over the memory
    // limit) must not be replaced by the empty database at the next save:
    // the empty one gets no file.
    std::optional<std::string> file = path;
    if (fs.status(path)) {
      SKV_WARN(kLogTarget,
               "the default database's file {} did not load; the empty default will not be saved over it",
               path);
      file.reset();
    }
    // Changed only once written to when it cannot be saved: save_all reports
    // it from then on.
    const bool savable = file.has_value();
    auto entry = registry->make_entry(std::move(file), core::graph::GraphStore());
    entry->dirty = savable;
    databases.insert_or_assign(registry->default_name_, std::move(entry));
  }

  release_unused_heap_pages();
  registry->aliases_ = read_aliases(fs, dir);
  return registry;
}

std::unique_ptr<DatabaseRegistry> DatabaseRegistry::register_database(
    core::storage::FileSystem& fs, std::string default_name, core::graph::GraphStore store,
    std::optional<std::string> file_path, std::optional<uint64_t> tx_memory_limit) {
  std::optional<std::string> data_dir;
  if (file_path) {
    std::string_view path = *file_path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.find('/') == std::string_view::npos)
      data_dir = path.empty() ? std::nullopt : std::optional<std::string>("");
    else if (path != "/")
      data_dir = core::storage::parent_directory(path);
  }
  auto registry = std::make_unique<DatabaseRegistry>(fs, std::move(data_dir), default_name, std::nullopt);
  auto entry = make_entry(std::move(file_path), std::move(store), tx_memory_limit);
  entry->dirty = true;
  registry->databases_.emplace(std::move(default_name), std::move(entry));
  return registry;
}

std::shared_ptr<DatabaseEntry> DatabaseRegistry::find(std::string_view name) const {
  const std::shared_lock lock(databases_mutex_);
  const auto it = databases_.find(name);
  return it == databases_.end() ? nullptr : it->second;
}

std::shared_ptr<DatabaseEntry> DatabaseRegistry::get(std::string_view name_or_alias) const {
  // The two locks are taken one after the other, never together.
  std::optional<std::string> target;
  {
    const std::shared_lock lock(aliases_mutex_);
    const auto it = aliases_.find(name_or_alias);
    if (it != aliases_.end()) target = it->second;
  }
  return find(target ? std::string_view(*target) : name_or_alias);
}

AliasMap DatabaseRegistry::aliases() const {
  const std::shared_lock lock(aliases_mutex_);
  return aliases_;
}

std::string DatabaseRegistry::resolve_alias(std::string_view name) const {
  const std::shared_lock lock(aliases_mutex_);
  const auto it = aliases_.find(name);
  return it == aliases_.end() ? std::string(name) : it->second;
}

std::vector<DatabaseSummary> DatabaseRegistry::summaries() const {
  const std::shared_lock databases(databases_mutex_);
  const std::shared_lock aliases(aliases_mutex_);
  std::vector<DatabaseSummary> out;
  out.reserve(databases_.size());
  for (const auto& [name, entry] : databases_) {
    DatabaseSummary summary{.name = name, .is_default = name == default_name_, .read_only = entry->read_only};
    for (const auto& [alias, target] : aliases_)
      if (target == name) summary.aliases.push_back(alias);
    out.push_back(std::move(summary));
  }
  std::ranges::sort(out, std::less<>(), &DatabaseSummary::name);
  return out;
}

std::vector<DatabaseSummary> DatabaseRegistry::startup_summaries() const {
  const std::shared_lock lock(databases_mutex_);
  std::vector<DatabaseSummary> out;
  for (const auto& [name, entry] : databases_) {
    auto tx = entry->tx_manager->begin_read();
    if (!tx) continue;
    out.push_back(DatabaseSummary{name, tx->node_count(), tx->edge_count(), name == default_name_});
  }
  return out;
}

std::vector<std::string> DatabaseRegistry::save_all(std::span<const uint8_t> user_catalog) {
  return save_all([&] { return std::vector<uint8_t>(user_catalog.begin(), user_catalog.end()); });
}

std::vector<std::string> DatabaseRegistry::save_all(CatalogBytes user_catalog) {
  const std::lock_guard saving(save_mutex_);
  std::vector<std::pair<std::string, std::shared_ptr<DatabaseEntry>>> entries;
  {
    const std::shared_lock lock(databases_mutex_);
    entries.assign(databases_.begin(), databases_.end());
  }
  std::vector<std::string> failures;
  const auto fail = [&](std::string message) {
    SKV_ERROR(kLogTarget, "{}", message);
    failures.push_back(std::move(message));
  };
  for (const auto& [name, entry] : entries) {
    if (entry->read_only) continue;
    if (!entry->file_path) {
      if (entry->dirty) fail(fmt::format("database '{}' is not saved: its file did not load", name));
      continue;
    }
    // Cleared before the copy is taken: a commit after the copy sets it
    // again, so the database stays changed for the next save.
    if (!entry->dirty.exchange(false)) continue;
    if (auto r = save_entry(name, *entry, name == default_name_ ? &user_catalog : nullptr); !r)
      fail(fmt::format("failed to save database '{}': {}", name, r.error().message()));
  }
  return failures;
}

core::StorageResult<void> DatabaseRegistry::save_entry(const std::string& name, DatabaseEntry& entry,
                                                       const CatalogBytes* user_catalog) {
  SKV_INFO(kLogTarget, "saving database '{}' to {}", name, *entry.file_path);
  core::tx::GraphSnapshot copy = entry.tx_manager->snapshot_graph_for_save();
  core::StorageResult<void> r;
  if (user_catalog != nullptr) {
    // The catalog is read under the lock that its own writes take, so
    // none persisted meanwhile is replaced by an older one.
    auto lock = core::storage::PathLock::take(*fs_, *entry.file_path);
    r = lock ? Database::create(*fs_, *entry.file_path, copy.graph, (*user_catalog)())
             : core::StorageResult<void>(std::unexpected(lock.error()));
  } else {
    r = Database::create(*fs_, *entry.file_path, copy.graph, {});
  }
  if (!r) {
    entry.dirty = true;
    return r;
  }
  // Writers that mark a database before their commit lands are covered too.
  if (entry.tx_manager->graph_version() != copy.version) entry.dirty = true;
  SKV_INFO(kLogTarget, "saved database '{}': {} nodes, {} edges", name, copy.graph.node_count(),
           copy.graph.edge_count());
  return {};
}

std::expected<void, std::string> DatabaseRegistry::store_user_catalog(CatalogBytes user_catalog) {
  const std::lock_guard saving(save_mutex_);
  const std::shared_ptr<DatabaseEntry> entry = default_database();
  if (!entry || !entry->file_path) return {};
  const std::string& path = *entry->file_path;
  auto lock = core::storage::PathLock::take(*fs_, path);
  if (!lock) return std::unexpected(lock.error().message());
  core::StorageResult<void> r;
  if (fs_->status(path)) {
    r = Database::write_aux_blob(*fs_, path, user_catalog());
  } else {
    // A new path has no file yet: its first write is the whole database.
    entry->dirty = false;
    r = save_entry(default_name_, *entry, &user_catalog);
  }
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::expected<std::shared_ptr<DatabaseEntry>, std::string> DatabaseRegistry::create_database(
    std::string_view name) {
  if (!valid_database_name(name)) return std::unexpected(fmt::format("invalid database name '{}'", name));
  if (!data_dir_) return std::unexpected(std::string("no data directory configured"));
  const std::string path = core::storage::join_path(*data_dir_, std::string(name) + ".skdb");
  if (find(name)) return std::unexpected(fmt::format("database '{}' already exists", name));
  if (fs_->status(path)) return std::unexpected(fmt::format("a file for database '{}' already exists", name));
  auto entry = make_entry(path, core::graph::GraphStore());
  const core::tx::GraphSnapshot copy = entry->tx_manager->snapshot_graph_for_save();
  if (auto r = Database::create(*fs_, path, copy.graph, {}); !r)
    return std::unexpected(fmt::format("failed to persist new database: {}", r.error().message()));
  const std::unique_lock lock(databases_mutex_);
  if (!databases_.try_emplace(std::string(name), entry).second)
    return std::unexpected(fmt::format("database '{}' already exists", name));
  return entry;
}

std::optional<std::string> DatabaseRegistry::file_holder(std::string_view path,
                                                         std::string_view except) const {
  for (const auto& [name, entry] : databases_)
    if (name != except && entry->file_path == path) return name;
  return std::nullopt;
}

std::expected<std::shared_ptr<DatabaseEntry>, std::string> DatabaseRegistry::load_database(
    std::string_view name, std::string_view file) {
  if (!valid_database_name(name)) return std::unexpected(fmt::format("invalid database name '{}'", name));
  if (!valid_file_name(file)) return std::unexpected(fmt::format("invalid database file name '{}'", file));
  if (!data_dir_) return std::unexpected(std::string("no data directory configured"));
  const std::string path = core::storage::join_path(*data_dir_, file);
  const auto held = [&](const std::string& holder) {
    return std::unexpected(fmt::format("file '{}' is already open as database '{}'", file, holder));
  };
  {
    const std::shared_lock lock(databases_mutex_);
    if (auto holder = file_holder(path, name)) return held(*holder);
  }
  if (auto e = memory_precheck(*fs_, path, memory_limit_.value_or(0)))
    return std::unexpected(fmt::format("failed to open '{}': {}", path, e->message()));
  auto opened = Database::read_for_load(*fs_, path);
  if (!opened) {
    const auto& failure = opened.error();
    if (failure.step == Database::OpenStep::Recovery)
      return std::unexpected(fmt::format("WAL recovery: {}", failure.error.message()));
    return std::unexpected(fmt::format("failed to open '{}': {}", path, failure.error.message()));
  }
  auto db = DbLoadPool::get().run_load(*fs_, path, std::move(opened->data), std::move(opened->files));
  if (!db) return std::unexpected(fmt::format("failed to open '{}': {}", path, db.error().message()));
  Database::Parts parts = Database::into_parts(std::move(*db));
  auto entry = make_entry(path, std::move(parts.store));
  entry->in_database_heap = true;
  const std::unique_lock lock(databases_mutex_);
  // Another load of the file may have ended meanwhile.
  if (auto holder = file_holder(path, name)) return held(*holder);
  databases_.insert_or_assign(std::string(name), entry);
  return entry;
}

}  // namespace server::registry
