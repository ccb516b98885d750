/*
 * Keeps the server's open databases and their aliases in two maps, each behind its own mutex, and
 * moves databases between memory and their files. Names from callers are normalised before a map
 * is searched, and entries are handed out as shared pointers, so one taken out of the map lives on
 * until its last holder lets go. Saves, renames, unloads and drops run one at a time under
 * save_mutex_. Where locks are held together the order is save_mutex_, databases_mutex_,
 * aliases_mutex_; a new order could deadlock. Claims on paths keep two operations from making the
 * same file.
 */
#include "server/registry/database_registry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <boost/json/object.hpp>

#include "core/memory_accounting.h"
#include "core/platform/memory.h"
#include "core/storage/database.h"
#include "core/storage/file_limits.h"
#include "core/storage/path_lock.h"
#include "core/storage/replace_file.h"
#include "core/unicode/utf8.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "server/heap_pages.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/pretty_json.h"
#include "server/registry/database_name.h"
#include "server/registry/db_load_pool.h"
#include "server/registry/studio_file.h"

namespace server::registry {

namespace {

using core::storage::Database;

// Well-formed UTF-8 without control characters (C0, DEL, C1): a name that
// reads back the same after a restart and prints on one line.
bool plain_text(std::string_view text) {
  // Steps on by the byte length of each decoded character. A length of 0 counts as malformed,
  // which also keeps the loop from standing still. An empty text passes, so valid_file_name tests
  // for that itself.
  for (size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const int n = core::unicode::decode_utf8(text.substr(at), c);
    if (n == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A name of a database file directly inside the data directory whose
// lock, temporary and log files can be named too.
bool valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !plain_text(name)) return false;
  // Two dots in a row are refused anywhere in the name, so "a..b.skdb" is out as well as a bare
  // "..".
  if (name.find("..") != std::string_view::npos) return false;
  // The backslash is refused along with the slash: relative_file splits at '/' only, so a part
  // holding a backslash still arrives here in one piece.
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return Database::file_names_fit(name);
}

// A load's file name relative to the data directory, "." and empty
// components dropped: it must come down to one plain file name.
std::expected<std::string, std::string> relative_file(std::string_view file) {
  if (file.starts_with('/')) return std::unexpected(std::string("absolute paths are not allowed"));
  std::vector<std::string_view> parts;
  // Runs once more when `at` equals the size, so an empty text or one ending in a slash yields a
  // last empty part, which is dropped. "./a.skdb" splits into "." and "a.skdb" and comes down to
  // "a.skdb"; "sub/a.skdb" keeps two parts and is refused below.
  for (size_t at = 0; at <= file.size();) {
    size_t end = file.find('/', at);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view part = file.substr(at, end - at);
    if (part == "..") return std::unexpected(std::string("path traversal ('..') is not allowed"));
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  // No part left (an empty text, "." or "./") is refused here just as a nested path is. The
  // message quotes the text as the caller gave it.
  if (parts.size() != 1 || !valid_file_name(parts[0]))
    return std::unexpected(fmt::format("invalid database file name '{}'", file));
  return std::string(parts[0]);
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// Asks whether a file could carry the name, not whether a client may choose it: the ending is
// added before the test so that the length limits see the whole file name, and name_fault's a-z,
// 0-9 and "_" rule is not applied. The empty name is caught first, since ".skdb" alone would get
// past the dot tests.
bool valid_database_name(std::string_view name) {
  return !name.empty() && valid_file_name(std::string(name) + ".skdb");
}

// Opens and reads nothing. The default name is normalised once here, so that later code can
// compare it with normalised names directly. Without a data directory, create_database makes
// databases that live in memory only, and load_database refuses.
DatabaseRegistry::DatabaseRegistry(core::storage::FileSystem& fs, std::optional<std::string> data_dir,
                                   std::string default_name, std::optional<uint64_t> memory_limit)
    : fs_(&fs),
      memory_limit_(memory_limit),
      default_name_(normalise_database_name(default_name)),
      data_dir_(std::move(data_dir)) {}

// Wraps a store for serving. The file limits and the change-tracking switch are set while the
// store is still held here, because the transaction manager takes it over straight after.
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
  // A new entry starts out as unchanged: save_entry skips it until it is marked dirty or the
  // graph's version moves. Callers whose graph is in no file yet must therefore set the mark
  // themselves.
  entry->saved_version = entry->tx_manager->graph_version();
  return entry;
}

// Takes in whatever the scan hands over, adds an empty default database if none was found, then
// reads the aliases. No lock is taken on the maps, as nobody else has the registry before it is
// returned. `default_catalog`, when given, is cleared first and so stays empty if the default
// database is made afresh.
std::expected<std::unique_ptr<DatabaseRegistry>, std::string> DatabaseRegistry::load_data_dir(
    core::storage::FileSystem& fs, std::string data_dir, std::string default_name,
    std::optional<uint64_t> memory_limit, std::vector<uint8_t>* default_catalog) {
  auto registry =
      std::make_unique<DatabaseRegistry>(fs, std::move(data_dir), std::move(default_name), memory_limit);
  const std::string& dir = *registry->data_dir_;
  DatabaseMap& databases = registry->databases_;
  if (default_catalog != nullptr) default_catalog->clear();
  // The default database holds the users: served empty in place of its
  // file, the server would be open to anyone and take writes it can never
  // save.
  std::optional<std::string> default_refusal;
  const auto found = [&](ScannedDatabase db) {
    // The catalog lives in the default database's file: it is read where it
    // is written, also when the data is a directory.
    // Named as clients name it: a file MyDB.skdb is the database mydb.
    std::string name = normalise_database_name(db.name);
    if (default_catalog != nullptr && name == registry->default_name_)
      *default_catalog = std::move(db.aux_blob);
    auto entry = registry->make_entry(std::move(db.path), std::move(db.store));
    // Set ahead of the test for a name already held: free_database_entry returns early for an
    // entry without this mark, and the heap's scans and release would be left out.
    entry->in_database_heap = true;
    // Never one database in place of another: a file that takes a name
    // already held (put there after the start's check) is left out.
    if (databases.contains(name)) {
      SKV_ERROR(log_targets::kRegistry, "skipping {}: the database '{}' is loaded from {} already",
                *entry->file_path, name, *databases.at(name)->file_path);
      free_database_entry(std::move(entry));
      return;
    }
    databases.emplace(std::move(name), std::move(entry));
  };
  const auto skipped = [&](SkippedDatabase db) {
    // Skipped files of other databases do not stop the start, and of several refusals the first is
    // kept. The callback cannot end the scan, so the refusal is stored and acted on once the scan
    // has returned.
    if (default_refusal || normalise_database_name(db.name) != registry->default_name_) return;
    default_refusal = fmt::format(
        "cannot load the default database '{}' from {}: {}; it holds the users, so the start stops and the "
        "file is left as it is (repair it, give it the memory it needs, or move it away to start afresh)",
        registry->default_name_, db.path, db.reason);
  };
  if (auto scanned = scan_data_dir(fs, dir, found, skipped); !scanned)
    return std::unexpected(scanned.error());
  if (default_refusal) return std::unexpected(*default_refusal);

  if (!databases.contains(registry->default_name_)) {
    SKV_INFO(log_targets::kRegistry, "no '{}' database found in {}, creating empty default",
             registry->default_name_, dir);
    auto entry = registry->make_entry(core::storage::join_path(dir, registry->default_name_ + ".skdb"),
                                      core::graph::GraphStore());
    // Marked dirty with owns_file off, so the first save writes the file although the graph is
    // empty and unchanged, but only if nothing lies at that path by then.
    entry->dirty = true;
    entry->owns_file = false;
    databases.insert_or_assign(registry->default_name_, std::move(entry));
  }

  release_unused_heap_pages();
  // Aliases are not matched against the loaded databases here. For one whose target did not load,
  // get returns null.
  registry->aliases_ = read_aliases(fs, dir);
  return registry;
}

// Makes a registry around a single store that is already in memory; no file is read or written
// here.
std::unique_ptr<DatabaseRegistry> DatabaseRegistry::register_database(
    core::storage::FileSystem& fs, std::string default_name, core::graph::GraphStore store,
    std::optional<std::string> file_path, std::optional<uint64_t> tx_memory_limit) {
  // A bare "g.skdb" has no slash and gives an empty directory name, which still counts as a data
  // directory. No path, an empty path or "/" leaves it unset, and databases created later then
  // stay in memory.
  std::optional<std::string> data_dir;
  if (file_path) {
    // Trailing slashes are cut from this view only, to find the parent directory; the entry keeps
    // the path as it was given.
    std::string_view path = *file_path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.find('/') == std::string_view::npos)
      data_dir = path.empty() ? std::nullopt : std::optional<std::string>("");
    else if (path != "/")
      data_dir = core::storage::parent_directory(path);
  }
  // The databases made later (CREATE DATABASE) have the same limit.
  auto registry = std::make_unique<DatabaseRegistry>(fs, std::move(data_dir), default_name, tx_memory_limit);
  auto entry = make_entry(std::move(file_path), std::move(store), tx_memory_limit);
  // make_entry has just recorded the store's version as the saved one, so without this mark a
  // store that no commit touches would be skipped by save_entry and not reach its file.
  entry->dirty = true;
  registry->databases_.emplace(registry->default_name_, std::move(entry));
  return registry;
}

// Searches databases only, not aliases; null means there is none. The pointer is copied under the
// lock, so the entry stays alive for the caller even if it is unloaded a moment later.
std::shared_ptr<DatabaseEntry> DatabaseRegistry::find(std::string_view raw_name) const {
  const std::string name = normalise_database_name(raw_name);
  const std::shared_lock lock(databases_mutex_);
  const auto it = databases_.find(name);
  return it == databases_.end() ? nullptr : it->second;
}

// Follows an alias one step: its target is looked up as a database, not as a further alias. Null
// means that neither road leads to a loaded database.
std::shared_ptr<DatabaseEntry> DatabaseRegistry::get(std::string_view raw_name) const {
  const std::string name_or_alias = normalise_database_name(raw_name);
  // The two locks are taken one after the other, never together.
  std::optional<std::string> target;
  {
    // Nesting the databases lock inside this one would reverse the order create_alias uses,
    // databases first, and could deadlock. The target is copied out because the alias may be
    // altered or removed as soon as this lock is free.
    const std::shared_lock lock(aliases_mutex_);
    const auto it = aliases_.find(name_or_alias);
    if (it != aliases_.end()) target = it->second;
  }
  return find(target ? std::string_view(*target) : std::string_view(name_or_alias));
}

AliasMap DatabaseRegistry::aliases() const {
  const std::shared_lock lock(aliases_mutex_);
  return aliases_;
}

// Gives back the normalised name itself when it is no alias. Whether a database of the resulting
// name is loaded is not checked.
std::string DatabaseRegistry::resolve_alias(std::string_view raw_name) const {
  std::string name = normalise_database_name(raw_name);
  const std::shared_lock lock(aliases_mutex_);
  const auto it = aliases_.find(name);
  return it == aliases_.end() ? name : it->second;
}

std::vector<DatabaseSummary> DatabaseRegistry::summaries() const {
  // Both locks are held for the whole pass, so that names and aliases belong to the same moment.
  // They are taken in the order create_alias and rename_database use.
  const std::shared_lock databases(databases_mutex_);
  const std::shared_lock aliases(aliases_mutex_);
  std::vector<DatabaseSummary> out;
  out.reserve(databases_.size());
  for (const auto& [name, entry] : databases_) {
    DatabaseSummary summary{.name = name, .is_default = name == default_name_, .read_only = entry->read_only};
    // Goes through the whole alias map once per database. The aliases of a database come in the
    // map's order; only the databases themselves are sorted.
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
    // A database that cannot begin a read transaction is left out of the list without a message.
    // Aliases and the read-only flag are not filled in here, and the list is not sorted.
    if (!tx) continue;
    out.push_back(DatabaseSummary{.name = name,
                                  .nodes = tx->node_count(),
                                  .edges = tx->edge_count(),
                                  .is_default = name == default_name_});
  }
  return out;
}

// The bytes are copied only when the save asks for the catalog, so the span must stay valid until
// this returns.
std::vector<std::string> DatabaseRegistry::save_all(std::span<const uint8_t> user_catalog) {
  return save_all([&] { return std::vector<uint8_t>(user_catalog.begin(), user_catalog.end()); });
}

// Gives false when nothing changed since the last save and true once the file is written. Each
// error path sets the dirty mark again, so the next save retries. The entry must have a file path,
// and callers hold save_mutex_, which keeps two saves from writing one entry at a time.
core::StorageResult<bool> DatabaseRegistry::save_entry(const std::string& name, DatabaseEntry& entry,
                                                       const CatalogBytes* user_catalog) {
  // Cleared before the copy is taken: a commit after the copy sets it
  // again, so the database stays changed for the next save. A commit made
  // through an entry that a rename replaced marks only that entry, so the
  // graph's version is compared too.
  const bool marked = entry.dirty.exchange(false);
  // Either sign is enough to save: with saved_version 7 and the graph at 9 the save goes ahead
  // even if the mark was off. It is skipped only when the mark is off and both versions are equal.
  if (!marked && entry.tx_manager->graph_version() == entry.saved_version) return false;
  // A file the database has not written is made only where none is; one
  // put there meanwhile (an upload, a user's copy) is kept.
  const std::optional<FileClaim> claim = entry.owns_file ? std::nullopt : claim_new_file(*entry.file_path);
  // The claim lasts until this function returns, so no other claim on the path can succeed while
  // the file is being written.
  if (!entry.owns_file) {
    if (!claim) {
      entry.dirty = true;
      return std::unexpected(core::StorageError(core::StorageError::Io{
          EEXIST, fmt::format("{} is not this database's file; it is kept", *entry.file_path)}));
    }
  }
  SKV_INFO(log_targets::kRegistry, "saving database '{}' to {}", name, *entry.file_path);
  core::tx::GraphSnapshot copy = entry.tx_manager->snapshot_graph_for_save();
  core::StorageResult<void> r;
  if (user_catalog != nullptr) {
    // The catalog is read under the lock that its own writes take, so
    // none persisted meanwhile is replaced by an older one.
    auto lock = core::storage::PathLock::take(*fs_, *entry.file_path);
    r = lock ? Database::create(*fs_, *entry.file_path, copy.graph, (*user_catalog)())
             : core::StorageResult<void>(std::unexpected(lock.error()));
  } else {
    // This branch writes an empty blob, which in the default database's file would wipe out the
    // users. It is not reached for that database: save_all and store_user_catalog pass a catalog
    // for it, and unload_database gets past take_out only with another one.
    r = Database::create(*fs_, *entry.file_path, copy.graph, {});
  }
  if (!r) {
    entry.dirty = true;
    return std::unexpected(r.error());
  }
  // Records the version of the copy, not of the live graph. If the copy is version 12 and a commit
  // has moved the graph to 13 meanwhile, 12 is noted and the entry is marked dirty for the next
  // save.
  entry.saved_version = copy.version;
  entry.owns_file = true;
  // Writers that mark a database before their commit lands are covered too.
  if (entry.tx_manager->graph_version() != copy.version) entry.dirty = true;
  SKV_INFO(log_targets::kRegistry, "saved database '{}': {} nodes, {} edges", name, copy.graph.node_count(),
           copy.graph.edge_count());
  return true;
}

// Tries each database and gathers one message per failure, so that one bad file does not keep the
// others from being saved. An empty result means nothing failed.
std::vector<std::string> DatabaseRegistry::save_all(CatalogBytes user_catalog) {
  const std::lock_guard saving(save_mutex_);
  // Held for the whole save: no database is renamed, unloaded or dropped
  // while its file is written. Nothing below takes it again.
  const std::shared_lock lock(databases_mutex_);
  std::vector<std::string> failures;
  const auto fail = [&](std::string message) {
    SKV_ERROR(log_targets::kRegistry, "{}", message);
    failures.push_back(std::move(message));
  };
  for (const auto& [name, entry] : databases_) {
    // These are passed over without a message: a read-only database is not written back, and a
    // memory-only one has no file by design. A database that merely lacks a file is reported
    // below, and only while it is dirty.
    if (entry->read_only || entry->memory_only) continue;
    if (!entry->file_path) {
      if (entry->dirty) fail(fmt::format("database '{}' is not saved: it has no file", name));
      continue;
    }
    // Only the default database's file carries the user catalog; for the others the null pointer
    // tells save_entry to write none.
    auto saved = save_entry(name, *entry, name == default_name_ ? &user_catalog : nullptr);
    if (!saved) fail(fmt::format("failed to save database '{}': {}", name, saved.error().message()));
  }
  return failures;
}

// Puts the users on disk at once instead of at the next save_all. With no default database or no
// file for it there is nowhere to write, and that counts as success.
std::expected<void, std::string> DatabaseRegistry::store_user_catalog(CatalogBytes user_catalog) {
  const std::lock_guard saving(save_mutex_);
  const std::shared_ptr<DatabaseEntry> entry = default_database();
  if (!entry || !entry->file_path) return {};
  const std::string& path = *entry->file_path;
  // The catalog is asked for only after this lock is held, so the bytes written are those current
  // at the time of the write.
  auto lock = core::storage::PathLock::take(*fs_, path);
  if (!lock) return std::unexpected(lock.error().message());
  core::StorageResult<void> r;
  // For a file that exists and is the database's own, only the blob is written. The graph is not
  // saved here and the dirty mark is left alone, so commits not yet saved still wait for the next
  // save.
  if (fs_->status(path) && entry->owns_file) {
    r = Database::write_aux_blob(*fs_, path, user_catalog());
  } else {
    // A new path has no file yet: its first write is the whole database,
    // marked so that the save does not skip it as unchanged.
    entry->dirty = true;
    auto saved = save_entry(default_name_, *entry, &user_catalog);
    if (!saved) r = std::unexpected(saved.error());
  }
  if (!r) return std::unexpected(r.error().message());
  return {};
}

// Gives up the reservation, not the file: once the file has been written, claim_new_file refuses
// the path because something is there. A claim without a registry holds nothing.
DatabaseRegistry::FileClaim::~FileClaim() {
  if (registry_ == nullptr) return;
  const std::lock_guard lock(registry_->claims_mutex_);
  registry_->claims_.erase(path_);
}

// The error tells two refusals apart: a name when an open database has the path, and an empty
// optional when a file is there already or another claim is in force.
std::expected<DatabaseRegistry::FileClaim, std::optional<std::string>> DatabaseRegistry::claim_unheld_file(
    std::string_view path) {
  {
    const std::shared_lock lock(databases_mutex_);
    if (auto holder = file_holder(path, {})) return std::unexpected(std::move(holder));
  }
  auto claim = claim_new_file(path);
  if (!claim) return std::unexpected(std::optional<std::string>());
  return std::move(*claim);
}

// Looks at the claims and at the disk under one lock, so checking and reserving are a single step:
// of two callers after the same free path, one gets it and the other gets none. The canonical path
// is the key, so that different spellings of one path can meet.
std::optional<DatabaseRegistry::FileClaim> DatabaseRegistry::claim_new_file(std::string_view path) {
  std::string key = fs_->canonical_path(path);
  const std::lock_guard lock(claims_mutex_);
  if (claims_.contains(key) || fs_->status(path)) return std::nullopt;
  claims_.insert(key);
  return FileClaim(this, std::move(key));
}

// A first look only. Both locks are free again when this returns, so load_file looks for the name
// among the databases once more before it inserts.
OpResult DatabaseRegistry::name_is_free(std::string_view name) const {
  {
    const std::shared_lock lock(aliases_mutex_);
    if (aliases_.contains(name)) return std::unexpected(fmt::format("'{}' is already an alias", name));
  }
  const std::shared_lock lock(databases_mutex_);
  if (databases_.contains(name)) return std::unexpected(fmt::format("database '{}' already exists", name));
  return {};
}

// The file is written before the name enters the map, so a failed write leaves no entry behind.
EntryResult DatabaseRegistry::create_database(std::string_view raw_name) {
  const std::string normal = normalise_database_name(raw_name);
  const std::string_view name = normal;
  if (name_fault(name)) return std::unexpected(fmt::format("invalid database name '{}'", name));
  {
    const std::shared_lock lock(aliases_mutex_);
    if (aliases_.contains(name)) return std::unexpected(fmt::format("'{}' is already an alias", name));
  }
  // Held while the file is written: the name is taken once the lock is free.
  const std::unique_lock lock(databases_mutex_);
  if (databases_.contains(name)) return std::unexpected(fmt::format("database '{}' already exists", name));
  std::shared_ptr<DatabaseEntry> entry;
  if (!data_dir_) {
    entry = make_entry(std::nullopt, core::graph::GraphStore());
    // Without this mark save_all would report the database as one that has no file as soon as it
    // changed.
    entry->memory_only = true;
  } else {
    const std::string path = core::storage::join_path(*data_dir_, std::string(name) + ".skdb");
    // Refuses also when a file of that name lies in the directory without being loaded, such as
    // one an unload left there. The claim is held through the write below.
    const auto claim = claim_new_file(path);
    if (!claim) return std::unexpected(fmt::format("a file for database '{}' already exists", name));
    entry = make_entry(path, core::graph::GraphStore());
    const core::tx::GraphSnapshot copy = entry->tx_manager->snapshot_graph_for_save();
    if (auto r = Database::create(*fs_, path, copy.graph, {}); !r)
      return std::unexpected(fmt::format("failed to persist new database: {}", r.error().message()));
    SKV_INFO(log_targets::kRegistry, "persisted new database '{}' to {}", name, path);
  }
  databases_.emplace(std::string(name), entry);
  SKV_INFO(log_targets::kRegistry, "created database '{}'", name);
  return entry;
}

// The caller must hold databases_mutex_. Paths are compared character by character, so `path`
// should be spelled the way the registry builds its own. `except` names a database that is passed
// over.
std::optional<std::string> DatabaseRegistry::file_holder(std::string_view path,
                                                         std::string_view except) const {
  for (const auto& [name, entry] : databases_)
    if (name != except && entry->file_path == path) return name;
  return std::nullopt;
}

std::optional<std::string> DatabaseRegistry::database_of_file(std::string_view path) const {
  const std::shared_lock lock(databases_mutex_);
  return file_holder(path, {});
}

// Opens a file directly inside the data directory; relative_file turns down any other place. The
// entry becomes read-only, so neither save_all nor unload_database writes to the file.
EntryResult DatabaseRegistry::load_database(std::string_view raw_name, std::string_view file) {
  const std::string name = normalise_database_name(raw_name);
  if (!data_dir_) return std::unexpected(std::string("no data directory configured"));
  const std::string relative = TRY(relative_file(file));
  return load_file(name, core::storage::join_path(*data_dir_, relative), false);
}

// Uses up the temporary file: it is removed whether the load succeeded or not, and a failed
// removal is ignored. The entry gets no path, so the graph is gone when the process ends or the
// database is unloaded.
EntryResult DatabaseRegistry::load_in_memory(std::string_view raw_name, std::string_view temp_path) {
  const std::string path(temp_path);
  EntryResult loaded = load_file(normalise_database_name(raw_name), path, true);
  static_cast<void>(fs_->remove(path));
  return loaded;
}

// Checks the name and the file, then reads and builds the graph with no registry lock held, and
// checks again under the lock before inserting. The slow part thus does not hold up lookups, at
// the price that a finished graph may have to be thrown away. `name` must be normalised already.
EntryResult DatabaseRegistry::load_file(std::string_view name, const std::string& path, bool in_memory) {
  if (name_fault(name)) return std::unexpected(fmt::format("invalid database name '{}'", name));
  TRY(name_is_free(name));
  if (!in_memory) {
    const std::shared_lock lock(databases_mutex_);
    if (auto holder = file_holder(path, name))
      return std::unexpected(fmt::format("file '{}' is already open as database '{}'", path, *holder));
  }
  SKV_INFO(log_targets::kRegistry, "loading database '{}' from {}{}", name, path,
           in_memory ? " (in-memory only)" : "");
  // Refused before the file is read if three times its size does not fit: under a limit of 8 GiB
  // with 3 GiB in use, a 2 GiB file would need 3 + 6 = 9 and is refused, while a 1 GiB file needs
  // 3 + 3 = 6 and goes on.
  if (auto e = memory_precheck(*fs_, path, core::memory_limit()))
    return std::unexpected(fmt::format("failed to open '{}': {}", path, e->message()));
  auto opened = Database::read_for_load(*fs_, path);
  if (!opened) {
    const auto& failure = opened.error();
    // Each case returns, so the line after the switch is reached only by a step outside these
    // three. The recovery text has the same form as the reason the start-up scan gives for a
    // skipped file.
    switch (failure.step) {
      case Database::OpenStep::Recovery:
        return std::unexpected(fmt::format("WAL recovery: {}", failure.error.message()));
      case Database::OpenStep::Read:
        return std::unexpected(fmt::format("failed to read '{}': {}", path, failure.error.message()));
      case Database::OpenStep::Files:
        return std::unexpected(fmt::format("failed to prepare '{}': {}", path, failure.error.message()));
    }
    VERIFY_NOT_REACHED();
  }
  auto db = DbLoadPool::get().run_load(*fs_, path, std::move(opened->data), std::move(opened->files));
  if (!db) {
    // A failed load can leave unused memory in the database heap. It is given back here only while
    // the count of loaded databases is 0.
    if (core::platform::mem::db_loaded_count().load() == 0) core::platform::mem::db_release_unused();
    return std::unexpected(fmt::format("failed to open '{}': {}", path, db.error().message()));
  }
  core::platform::mem::db_loaded_count().fetch_add(1);
  // Errors found by this scan are only logged; the load goes on and still succeeds.
  if (const uint64_t errors = core::platform::mem::db_scan_for_errors(); errors != 0)
    SKV_INFO(log_targets::kRegistry, "database heap scan after loading '{}': {} errors", name, errors);
  core::platform::mem::print_db_stats();
  Database::Parts parts = Database::into_parts(std::move(*db));
  SKV_INFO(log_targets::kRegistry, "loaded database '{}': {} nodes, {} edges ({})", name,
           parts.store.node_count(), parts.store.edge_count(), in_memory ? "in-memory" : "read-only");
  auto entry =
      make_entry(in_memory ? std::nullopt : std::optional<std::string>(path), std::move(parts.store));
  // The graph was built through the load pool, so free_database_entry must also scan and release
  // the database heap when this entry goes.
  entry->in_database_heap = true;
  entry->read_only = !in_memory;
  entry->memory_only = in_memory;
  // The refusal is noted under the lock and acted on after it: destroying a whole graph and
  // scanning the heap would otherwise hold up all use of the map.
  std::optional<std::string> refusal;
  {
    const std::unique_lock lock(databases_mutex_);
    // Another load or a create may have taken the name, or the file,
    // meanwhile; the loaded graph then goes again.
    if (databases_.contains(name)) {
      refusal = fmt::format("database '{}' already exists", name);
    } else if (auto holder = in_memory ? std::nullopt : file_holder(path, name)) {
      refusal = fmt::format("file '{}' is already open as database '{}'", path, *holder);
    } else {
      databases_.emplace(std::string(name), entry);
    }
  }
  if (refusal) {
    free_database_entry(std::move(entry));
    return std::unexpected(std::move(*refusal));
  }
  release_unused_heap_pages();
  return entry;
}

// Checks names, aliases and files first, then moves the files, and only then swaps the entry in
// the map, so a refusal or a failed move of the database file leaves the database under its old
// name.
OpResult DatabaseRegistry::rename_database(std::string_view raw_old, std::string_view raw_new) {
  const std::string old_normal = normalise_database_name(raw_old);
  const std::string new_normal = normalise_database_name(raw_new);
  const std::string_view old_name = old_normal;
  const std::string_view new_name = new_normal;
  // Compared after normalising, so renaming `Sales` to ` sales ` succeeds and does nothing,
  // without even checking that the database exists.
  if (old_name == new_name) return {};
  if (new_name.empty()) return std::unexpected(std::string("database name cannot be empty"));
  if (name_fault(new_name)) return std::unexpected(fmt::format("invalid database name '{}'", new_name));
  // The default database is looked up by its name for the life of the
  // process: it keeps it.
  if (old_name == default_name_)
    return std::unexpected(fmt::format("cannot rename the default database '{}'", old_name));
  // Taken before databases_mutex_, as in save_all and unload_database. It also keeps save_all and
  // store_user_catalog from writing a file while paths change.
  const std::lock_guard saving(save_mutex_);
  const std::unique_lock lock(databases_mutex_);
  {
    const std::shared_lock aliases(aliases_mutex_);
    // An alias stores its target by name, so after a rename it would point at nothing. The rename
    // is refused instead of the aliases being rewritten.
    const std::vector<std::string> naming = aliases_naming(old_name);
    if (!naming.empty())
      return std::unexpected(
          fmt::format("cannot rename database '{}': referenced by alias(es): {}", old_name, joined(naming)));
    if (aliases_.contains(new_name))
      return std::unexpected(fmt::format("'{}' is already an alias", new_name));
  }
  if (databases_.contains(new_name))
    return std::unexpected(fmt::format("database '{}' already exists", new_name));
  const auto it = databases_.find(old_name);
  if (it == databases_.end()) return std::unexpected(fmt::format("database '{}' does not exist", old_name));
  const std::shared_ptr<DatabaseEntry> old_entry = it->second;

  std::optional<std::string> new_path;
  // The file moves with the database only when it is there and its own.
  bool owns_file = false;
  if (old_entry->file_path) {
    const std::string& path = *old_entry->file_path;
    new_path =
        core::storage::join_path(core::storage::parent_directory(path), std::string(new_name) + ".skdb");
    // The studio file belongs beside the database file and moves with it. Where studio_file_path
    // gives no path, the database file alone is claimed and moved.
    const std::optional<std::string> studio = studio_file_path(path);
    const std::optional<std::string> new_studio = studio_file_path(*new_path);
    const bool has_studio = studio && new_studio && fs_->status(*studio);
    // Nothing is renamed over a file that is there already (an unloaded
    // database's, an upload not yet loaded), and no studio file left behind
    // is taken over.
    const auto file_claim = claim_new_file(*new_path);
    // Both claims last to the end of this block, past the renames, so no other claim can take the
    // new paths before the files are there.
    const auto studio_claim = new_studio ? claim_new_file(*new_studio) : std::nullopt;
    if (!file_claim || (new_studio && !studio_claim))
      return std::unexpected(fmt::format("a file for database '{}' already exists", new_name));
    // If the database has no file of its own yet, only its path changes. owns_file then stays off,
    // and the next save writes the file only if the new path is still free.
    if (fs_->status(path) && old_entry->owns_file) {
      if (auto r = fs_->rename(path, *new_path); !r)
        return std::unexpected(fmt::format("failed to rename file: {}", r.error().message()));
      SKV_INFO(log_targets::kRegistry, "renamed {} -> {}", path, *new_path);
      owns_file = true;
    }
    // A failure here is ignored: the database file may have moved already, and the rename is
    // carried through rather than undone.
    if (has_studio) static_cast<void>(fs_->rename(*studio, *new_studio));
    // Syncing the directory is what makes the new file names last through a power loss; a failure
    // does not undo the rename.
    static_cast<void>(fs_->sync_directory(core::storage::parent_directory(path)));
  }

  // The old entry is replaced, not changed in place. Whoever still holds it sees the old path but
  // works on the same graph, because both entries share one transaction manager.
  auto entry = std::make_shared<DatabaseEntry>();
  entry->file_path = std::move(new_path);
  entry->tx_manager = old_entry->tx_manager;
  entry->plan_cache = old_entry->plan_cache;
  entry->transaction_slots = old_entry->transaction_slots;
  {
    // A holder of the old entry may be using the document, so it is moved under that entry's lock.
    // The new entry needs none, as nobody else can see it yet. clear() follows because a
    // moved-from value is not guaranteed to be empty.
    const std::unique_lock studio(old_entry->studio_document_lock);
    entry->studio_document = std::move(old_entry->studio_document);
    old_entry->studio_document.clear();
  }
  entry->read_only = old_entry->read_only.load();
  entry->in_database_heap = old_entry->in_database_heap.load();
  entry->memory_only = old_entry->memory_only;
  entry->saved_version = old_entry->saved_version.load();
  entry->owns_file = owns_file;
  // Makes the next save write the file even if the graph has not changed. A database whose file
  // was not there to be moved would otherwise be skipped when its version equals the saved one.
  entry->dirty = true;
  // Erasing and inserting happen under the exclusive lock, so no lookup can find the database
  // under neither name. old_name views a local string, not the map's key, so it can still be
  // logged afterwards.
  databases_.erase(it);
  databases_.emplace(std::string(new_name), std::move(entry));
  SKV_INFO(log_targets::kRegistry, "renamed database '{}' -> '{}'", old_name, new_name);
  return {};
}

// The checks that unload and drop share. It removes nothing: on success it returns the entry with
// `lock` held exclusively, and the caller erases it. `name` must be normalised, and the caller
// must hold save_mutex_ already to keep the order of locks. `verb` only fills in the messages.
EntryResult DatabaseRegistry::take_out(std::string_view name, std::string_view raw_active,
                                       std::string_view verb, std::unique_lock<WriterPreferringMutex>& lock) {
  const std::string active = normalise_database_name(raw_active);
  if (name == active)
    return std::unexpected(fmt::format("cannot {} the currently active database '{}'", verb, name));
  // Whatever a caller's active database is, the server keeps its default.
  if (name == default_name_)
    return std::unexpected(fmt::format("cannot {} the default database '{}'", verb, name));
  // Locked into the caller's object so that the map stays held after this returns. The caller can
  // then erase by a fresh find of the same name without testing for end, since nobody can have
  // removed it in between.
  lock = std::unique_lock(databases_mutex_);
  {
    const std::shared_lock aliases(aliases_mutex_);
    const std::vector<std::string> naming = aliases_naming(name);
    if (!naming.empty())
      return std::unexpected(
          fmt::format("cannot {} database '{}': referenced by alias(es): {}", verb, name, joined(naming)));
  }
  // Comes before the lookup, so with a single database left even an unknown name gets this answer
  // and not "does not exist".
  if (databases_.size() < 2)
    return std::unexpected(fmt::format("cannot {} the last remaining database", verb));
  const auto it = databases_.find(name);
  if (it == databases_.end()) return std::unexpected(fmt::format("database '{}' does not exist", name));
  return it->second;
}

// Takes the database out of the registry and leaves its file where it is, so that it can be loaded
// again.
OpResult DatabaseRegistry::unload_database(std::string_view raw_name, std::string_view active) {
  const std::string name = normalise_database_name(raw_name);
  std::shared_ptr<DatabaseEntry> entry;
  {
    // The locks belong to this inner block. The graph is freed after it, so that its destruction
    // and the heap scans do not hold up other callers.
    const std::lock_guard saving(save_mutex_);
    std::unique_lock<WriterPreferringMutex> lock;
    entry = TRY(take_out(name, active, "unload", lock));
    // Unloading never loses a committed write: what no save wrote yet is
    // written now, and a database whose save fails stays loaded.
    if (!entry->read_only && !entry->memory_only && entry->file_path) {
      // Saved while the map is held exclusively, so nobody new can look the entry up between the
      // save and the erase. On failure the function returns before the erase.
      auto saved = save_entry(name, *entry, nullptr);
      if (!saved)
        return std::unexpected(
            fmt::format("cannot unload database '{}': saving it failed: {}", name, saved.error().message()));
    }
    databases_.erase(databases_.find(name));
    SKV_INFO(log_targets::kRegistry, "unloaded database '{}'", name);
  }
  free_database_entry(std::move(entry));
  return {};
}

// Unlike an unload, this saves nothing and removes the files. The entry leaves the map first, and
// a file that cannot be removed is only logged: the drop still succeeds, and the start-up scan
// will find the file again if it is still there.
OpResult DatabaseRegistry::drop_database(std::string_view raw_name, std::string_view active) {
  const std::string name = normalise_database_name(raw_name);
  std::shared_ptr<DatabaseEntry> entry;
  {
    const std::lock_guard saving(save_mutex_);
    std::unique_lock<WriterPreferringMutex> lock;
    entry = TRY(take_out(name, active, "drop", lock));
    databases_.erase(databases_.find(name));
    if (entry->file_path) {
      const std::string& path = *entry->file_path;
      if (fs_->status(path)) {
        if (auto r = fs_->remove(path); r)
          SKV_INFO(log_targets::kRegistry, "removed database file {}", path);
        else
          SKV_INFO(log_targets::kRegistry, "warning: failed to remove {}: {}", path, r.error().message());
      }
      if (const auto studio = studio_file_path(path); studio && fs_->status(*studio))
        static_cast<void>(fs_->remove(*studio));
      // Makes the removals last through a power loss; without it a removed file could be back
      // after a crash and be loaded at the next start.
      static_cast<void>(fs_->sync_directory(core::storage::parent_directory(path)));
    }
    SKV_INFO(log_targets::kRegistry, "dropped database '{}'", name);
  }
  free_database_entry(std::move(entry));
  return {};
}

// The caller must hold aliases_mutex_ and pass a normalised name. The result is sorted because the
// map has no set order and the names go into error messages.
std::vector<std::string> DatabaseRegistry::aliases_naming(std::string_view database) const {
  std::vector<std::string> out;
  for (const auto& [alias, target] : aliases_)
    if (target == database) out.push_back(alias);
  std::ranges::sort(out);
  return out;
}

// Takes the lock itself, so code that already holds aliases_mutex_ must call aliases_naming
// instead.
std::vector<std::string> DatabaseRegistry::aliases_for(std::string_view database) const {
  const std::string name = normalise_database_name(database);
  const std::shared_lock lock(aliases_mutex_);
  return aliases_naming(name);
}

std::vector<std::pair<std::string, std::string>> DatabaseRegistry::list_aliases() const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    const std::shared_lock lock(aliases_mutex_);
    // Copied under the lock and sorted after it is free. Pairs compare by alias first, and as
    // aliases are unique the target never decides the order.
    out.assign(aliases_.begin(), aliases_.end());
  }
  std::ranges::sort(out);
  return out;
}

// Aliases follow the same naming rules as databases and share one set of names with them. The
// target must be a database: naming another alias is refused, because only the databases are
// searched.
OpResult DatabaseRegistry::create_alias(std::string_view raw_alias, std::string_view raw_database) {
  const std::string alias = normalise_database_name(raw_alias);
  const std::string database = normalise_database_name(raw_database);
  if (name_fault(alias)) return std::unexpected(fmt::format("invalid alias name '{}'", alias));
  {
    // Held, though only shared, until the alias is in the map: otherwise the target could be
    // dropped or renamed between the check and the insert, leaving an alias that points at
    // nothing.
    const std::shared_lock databases(databases_mutex_);
    const std::unique_lock aliases(aliases_mutex_);
    if (databases_.contains(alias))
      return std::unexpected(fmt::format("'{}' is already a database name", alias));
    if (aliases_.contains(alias)) return std::unexpected(fmt::format("alias '{}' already exists", alias));
    if (!databases_.contains(database))
      return std::unexpected(fmt::format("target database '{}' does not exist", database));
    aliases_.emplace(alias, database);
  }
  // Called after the block because persist_aliases locks aliases_mutex_ itself; inside it, this
  // thread would wait for its own exclusive lock.
  persist_aliases();
  SKV_INFO(log_targets::kRegistry, "created alias '{}' -> '{}'", alias, database);
  return {};
}

// Points an existing alias at another database and does not create one. The target is checked
// under the same pair of locks as in create_alias, so it cannot vanish before the change is made.
OpResult DatabaseRegistry::update_alias(std::string_view raw_alias, std::string_view raw_database) {
  const std::string alias = normalise_database_name(raw_alias);
  const std::string database = normalise_database_name(raw_database);
  {
    const std::shared_lock databases(databases_mutex_);
    const std::unique_lock aliases(aliases_mutex_);
    const auto it = aliases_.find(alias);
    if (it == aliases_.end()) return std::unexpected(fmt::format("alias '{}' does not exist", alias));
    if (!databases_.contains(database))
      return std::unexpected(fmt::format("target database '{}' does not exist", database));
    it->second = database;
  }
  persist_aliases();
  SKV_INFO(log_targets::kRegistry, "altered alias '{}' -> '{}'", alias, database);
  return {};
}

OpResult DatabaseRegistry::remove_alias(std::string_view raw_alias) {
  const std::string alias = normalise_database_name(raw_alias);
  {
    // The databases lock is not needed here, since removing an alias looks at no database.
    const std::unique_lock aliases(aliases_mutex_);
    const auto it = aliases_.find(alias);
    if (it == aliases_.end()) return std::unexpected(fmt::format("alias '{}' does not exist", alias));
    aliases_.erase(it);
  }
  persist_aliases();
  SKV_INFO(log_targets::kRegistry, "dropped alias '{}'", alias);
  return {};
}

// Writes the whole map each time, not just the change. A failed write is logged and not returned,
// so an alias operation succeeds in memory even when the file was not updated. Without a data
// directory aliases last only as long as the process.
void DatabaseRegistry::persist_aliases() const {
  if (!data_dir_) return;
  // Held while the file is written: two writes that overlap carry the same
  // content.
  const std::shared_lock lock(aliases_mutex_);
  const std::string path = core::storage::join_path(*data_dir_, "aliases.json");
  // With no aliases left the file is removed, which read_aliases takes as having none. A failed
  // removal is ignored, also when there was no file to begin with.
  if (aliases_.empty()) {
    static_cast<void>(fs_->remove(path));
    static_cast<void>(fs_->sync_directory(*data_dir_));
    return;
  }
  boost::json::object object;
  // One member per alias: `s` standing for the database `sales` becomes "s": "sales".
  for (const auto& [alias, target] : aliases_) object[alias] = target;
  const std::string text = pretty_json(object);
  // Views `text` without copying it, so `text` must stay alive and unchanged until replace_file
  // returns.
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto r = core::storage::replace_file(*fs_, path, bytes); !r)
    SKV_INFO(log_targets::kRegistry, "warning: failed to write aliases.json: {}", r.error().message());
}

// Takes the pointer by value so that the reset below can drop the last reference. Callers move
// theirs in after taking the entry out of the map or before it ever got there, and hold no
// registry lock, as the scans and the destruction may take long.
void free_database_entry(std::shared_ptr<DatabaseEntry> entry) {
  if (!entry) return;
  // An entry outside the database heap needs no scan or release; this reference to it simply ends
  // with the call.
  if (!entry->in_database_heap) return;
  namespace mem = core::platform::mem;
  // The heap is checked around each step, so that a corruption is pinned
  // to the graph's destruction or to the release that follows it.
  SKV_INFO(log_targets::kRegistry, "free_database_entry: scanning the database heap before drop...");
  // Taken before the drop to tell old damage from new: 0 here and 3 after it points to the graph's
  // destruction, while 3 here means that something earlier caused it.
  const uint64_t pre = mem::db_scan_for_errors();
  // A holder that still has the graph (a query, a session) gives its memory
  // back when it lets go; the count is of the registry's databases.
  entry.reset();
  SKV_INFO(log_targets::kRegistry, "free_database_entry: scanning the database heap after drop...");
  const uint64_t post = mem::db_scan_for_errors();
  if (pre != 0 || post != 0)
    SKV_INFO(log_targets::kRegistry, "!!! database heap scan: pre_drop={} errors, post_drop={} errors", pre,
             post);
  // Must come after the reset: memory the graph still occupies cannot be given back.
  mem::db_release_unused();
  SKV_INFO(log_targets::kRegistry, "free_database_entry: scanning the database heap after release...");
  if (const uint64_t released = mem::db_scan_for_errors(); released != 0)
    SKV_INFO(log_targets::kRegistry,
             "!!! database heap scan: post_release={} errors (truncate introduced corruption!)", released);
  mem::release_unused();
  mem::print_db_stats();
  SKV_INFO(log_targets::kRegistry, "released database heap regions");
}

}  // namespace server::registry
