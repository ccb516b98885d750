/*
 * Turns the data path into a registry of databases at start-up. load_databases() classifies the
 * path with data_mode(), makes a directory if one was asked for, and lets load_in_mode() load or
 * register the databases. It then tests that a default database without a file yet can be written,
 * and fills in the mode and import directory. Errors travel up as complete message texts.
 */
#include "server/startup/database_loading.h"

#include <fmt/format.h>

#include "core/platform/memory.h"
#include "core/storage/database.h"
#include "core/storage/path_lock.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/registry/db_load_pool.h"

namespace server::startup {

namespace {

using core::storage::Database;

// "<stem>.skdb" with a stem of at least one character.
bool skdb_name(std::string_view path) {
  const std::string_view name = core::storage::path_file_name(path);
  // The suffix has 5 characters, so "a.skdb" passes and a bare ".skdb" does not.
  return name.size() > 5 && name.ends_with(".skdb");
}

// Opens one file in two stages: read_for_load() fetches the contents, and the load pool builds the
// database from them. The result is taken apart, and its store is registered under default_name,
// whatever the file is called.
std::expected<LoadedDatabases, std::string> load_single_file(core::storage::FileSystem& fs,
                                                             const std::string& path,
                                                             const std::string& default_name,
                                                             uint64_t memory_limit) {
  SKV_INFO(log_targets::kStartup, "opening database at {}", path);
  auto opened = Database::read_for_load(fs, path);
  if (!opened) {
    const core::StorageError& error = opened.error().error;
    // Named: the start's one line is all the operator sees of it.
    const bool missing = !fs.status(path);
    // A missing file can get this far because data_mode() picks SingleFile from the .skdb name
    // alone. The hint is added only then, not for a file that exists but cannot be read.
    return std::unexpected(fmt::format("cannot open the database file {}: {}{}", path, error.message(),
                                       missing ? " (a data path ending in .skdb names an existing database "
                                                 "file; give a directory or a new path to start afresh)"
                                               : ""));
  }
  auto db = registry::DbLoadPool::get().run_load(fs, path, std::move(opened->data), std::move(opened->files));
  if (!db) {
    // After a failed load, unused memory is released only while no database is counted as loaded.
    if (core::platform::mem::db_loaded_count().load() == 0) core::platform::mem::db_release_unused();
    return std::unexpected(fmt::format("cannot load the database file {}: {}", path, db.error().message()));
  }
  // Counted only once the load has succeeded, so the failure return above has nothing to undo.
  core::platform::mem::db_loaded_count().fetch_add(1);
  Database::Parts parts = Database::into_parts(std::move(*db));
  // Has to be read before parts.store is moved into the registry below.
  const uint64_t estimate = parts.store.memory_estimate();
  SKV_INFO(log_targets::kStartup, "loaded {} nodes, {} edges from disk (estimated {} bytes)",
           parts.store.node_count(), parts.store.edge_count(), estimate);
  // Exceeding the limit only logs a warning here; the database is still registered, with the limit
  // passed along.
  if (estimate > memory_limit)
    SKV_WARN(log_targets::kStartup, "loaded graph uses {} bytes, exceeding memory limit of {} bytes",
             estimate, memory_limit);
  LoadedDatabases out;
  out.catalog_blob = std::move(parts.aux_blob);
  out.catalog_path = path;
  out.registry = registry::DatabaseRegistry::register_database(fs, default_name, std::move(parts.store), path,
                                                               memory_limit);
  // Counted above: going (a drop from another session), it is counted out.
  out.registry->find(default_name)->in_database_heap = true;
  return out;
}

// Places "import" inside a data directory but beside a data file: directory "data" gives
// "data/import", file "db/a.skdb" gives "db/import", and plain "a.skdb" gives "import". The slash
// is kept in the cut, so "/a.skdb" gives "/import".
std::string import_directory(DataMode mode, const std::string& data) {
  if (mode == DataMode::Directory) return data.ends_with('/') ? data + "import" : data + "/import";
  const size_t slash = data.rfind('/');
  if (slash == std::string::npos) return "import";
  return data.substr(0, slash + 1) + "import";
}

// Fills the registry and the catalog fields for one mode. The mode and import_directory fields are
// left to load_databases(), which sets them after its last check.
std::expected<LoadedDatabases, std::string> load_in_mode(core::storage::FileSystem& fs, DataMode mode,
                                                         const std::string& data,
                                                         const std::string& default_name,
                                                         uint64_t memory_limit) {
  switch (mode) {
    case DataMode::SingleFile:
      return load_single_file(fs, data, default_name, memory_limit);
    case DataMode::Directory: {
      SKV_INFO(log_targets::kStartup, "scanning directory {} for databases", data);
      // Refused before anything is loaded: serving one file under the name
      // both hold would hide the other.
      if (auto collision = registry::database_name_collision(fs, data)) return std::unexpected(*collision);
      LoadedDatabases out;
      // The catalog blob comes back through the pointer, while the return value carries the
      // registry or the error text.
      auto registry =
          registry::DatabaseRegistry::load_data_dir(fs, data, default_name, memory_limit, &out.catalog_blob);
      if (!registry) return std::unexpected(registry.error());
      out.registry = std::move(*registry);
      out.catalog_path = out.registry->default_database()->file_path;
      return out;
    }
    case DataMode::NewPath: {
      SKV_INFO(log_targets::kStartup, "database path {} does not exist, will create on shutdown", data);
      LoadedDatabases out;
      // Registers an empty graph under the path; no file is made at this point, which is why
      // load_databases() tests afterwards that one can be.
      out.registry = registry::DatabaseRegistry::register_database(
          fs, default_name, core::graph::GraphStore(), data, memory_limit);
      out.catalog_path = data;
      return out;
    }
    case DataMode::Other:
      return std::unexpected(fmt::format("data path {} is neither a file nor a directory", data));
  }
  // Each mode returns from the switch, so only a value outside the enum could get here.
  VERIFY_NOT_REACHED();
}

// Where the default database will first be written, tried now: a start
// whose first save cannot succeed would take writes it can never keep.
// Taking the path's lock makes (and removes) the lock file beside it, as
// every save does first.
std::expected<void, std::string> check_writable(core::storage::FileSystem& fs, const std::string& data,
                                                const std::string& path) {
  const std::string folder = core::storage::parent_directory(path);
  // "." is the working directory and skips the folder tests; taking the lock below still shows
  // whether it can be written.
  if (folder != ".") {
    const auto status = fs.status(folder);
    if (!status)
      return std::unexpected(
          fmt::format("cannot use the data path {}: its folder {} does not exist (make it first, or end a "
                      "directory's path with '/' to have it made)",
                      data, folder));
    if (!status->is_directory)
      return std::unexpected(fmt::format("cannot use the data path {}: {} is not a directory", data, folder));
  }
  auto lock = core::storage::PathLock::take(fs, path);
  if (!lock)
    return std::unexpected(fmt::format("cannot use the data path {}: {} cannot be written: {}", data, path,
                                       lock.error().message()));
  return {};
}

}  // namespace

// The order of the tests matters. An existing regular file is SingleFile under any name, and a
// .skdb name is SingleFile even when nothing is there, so a mistyped file name is reported instead
// of starting an empty database. Only then does a missing path count as new.
DataMode data_mode(core::storage::FileSystem& fs, std::string_view path) {
  const auto status = fs.status(path);
  if ((status && status->is_regular) || skdb_name(path)) return DataMode::SingleFile;
  if (!status) return DataMode::NewPath;
  return status->is_directory ? DataMode::Directory : DataMode::Other;
}

std::expected<LoadedDatabases, std::string> load_databases(core::storage::FileSystem& fs,
                                                           const std::string& data,
                                                           const std::string& default_name,
                                                           uint64_t memory_limit) {
  // Taken once: the import directory follows the mode the databases were
  // loaded in, even when the path changes meanwhile.
  DataMode mode = data_mode(fs, data);
  if (mode == DataMode::NewPath && data.ends_with('/')) {
    // Written as a directory: one is made, rather than a file named so.
    std::string_view folder = data;
    while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
    // The trailing slashes are stripped first, so "data//" makes "data", while "/" keeps its only
    // one.
    if (auto made = fs.make_directories(folder); !made)
      return std::unexpected(
          fmt::format("cannot create the data directory {}: {}", data, made.error().message()));
    SKV_INFO(log_targets::kStartup, "data directory {} did not exist; created it", data);
    // From here on the new directory is treated like one that was there before: it is scanned, and
    // the import directory goes inside it.
    mode = DataMode::Directory;
  }
  auto loaded = load_in_mode(fs, mode, data, default_name, memory_limit);
  if (!loaded) return loaded;
  const std::shared_ptr<registry::DatabaseEntry> default_database = loaded->registry->default_database();
  // Runs only when the default database has a path with no file behind it, as after NewPath. TRY
  // returns the error from here, so the start fails before any write is accepted.
  if (default_database && default_database->file_path && !fs.status(*default_database->file_path))
    TRY(check_writable(fs, data, *default_database->file_path));
  loaded->mode = mode;
  // Uses the changed mode, so "data/" that was just created gives "data/import".
  loaded->import_directory = import_directory(mode, data);
  return loaded;
}

}  // namespace server::startup
