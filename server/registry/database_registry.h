#pragma once

// DatabaseRegistry: every open database of the server by name, each a
// shared DatabaseEntry with its own TxManager, and the aliases. Built at
// start-up from the data directory (load_data_dir); saved whole, database
// by database (save_all).
//
// Threads: any. The name map and the alias map each sit behind a
// read-write lock; an entry's flags are atomic; its TxManager guards its
// graph; saves take turns.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/storage/file_system.h"
#include "core/str_hash.h"
#include "core/tx/tx_manager.h"
#include "core/util/function_ref.h"
#include "server/query_cache.h"
#include "server/registry/data_dir_scan.h"

namespace server::registry {

struct DatabaseEntry {
  // The file the database is loaded from and saved to. None for a database
  // that has no file and must not get one (see load_data_dir); such an
  // entry is never saved, and save_all reports it once it has changed.
  std::optional<std::string> file_path;
  std::shared_ptr<core::tx::TxManager> tx_manager;
  std::shared_ptr<SharedQueryCache> plan_cache = std::make_shared<SharedQueryCache>();
  // Never saved by save_all (writes are refused by the session).
  std::atomic<bool> read_only{false};
  // Its graph was loaded on the database heap.
  std::atomic<bool> in_database_heap{false};
  // Changed since its file was last written. Writers set it after they
  // commit.
  std::atomic<bool> dirty{false};
  // The console's studio document (server/studio), kept here only for an
  // entry without a file to put it beside: its pretty JSON text, empty
  // until the first save. Guarded by studio_document_lock.
  std::string studio_document;
  mutable std::shared_mutex studio_document_lock;
  // Held from a studio load to its save, so two changes never lose each
  // other's edits.
  std::mutex studio_update;
};

// One database as listings show it: summaries() fills the name, the flags
// and the aliases; startup_summaries() the name, the default flag and the
// counts.
struct DatabaseSummary {
  std::string name;
  uint64_t nodes = 0;
  uint64_t edges = 0;
  bool is_default = false;
  bool read_only = false;
  // Every alias naming this database, in no particular order.
  std::vector<std::string> aliases;
};

class DatabaseRegistry {
 public:
  using DatabaseMap =
      std::unordered_map<std::string, std::shared_ptr<DatabaseEntry>, core::SeededStrHash, std::equal_to<>>;

  // Opens every database file of `data_dir` (scan_data_dir), makes sure a
  // database named `default_name` exists (an empty one, saved at the next
  // save_all, when there is no file), returns free heap pages and reads
  // the aliases. A default database whose file exists but did not load
  // gets no path, so no save replaces that file. Fails only when reading
  // the directory's entries breaks off. `fs` must outlive the registry.
  // With `default_catalog`, it receives the auxiliary blob of the default
  // database's file (the user catalog; empty when the file has none, is
  // missing or did not load).
  [[nodiscard]] static core::StorageResult<std::unique_ptr<DatabaseRegistry>> load_data_dir(
      core::storage::FileSystem& fs, std::string data_dir, std::string default_name,
      std::optional<uint64_t> memory_limit, std::vector<uint8_t>* default_catalog = nullptr);

  // A registry of one database, `store`, named `default_name` whatever its
  // file is called: its entry is changed (so the first save_all writes it)
  // and saved to `file_path`; the data directory is the file's directory
  // (none without a file, or for a path without a parent such as "/"; ""
  // for a bare file name). No aliases, no registry memory limit; the
  // database's TxManager gets `tx_memory_limit`. Cannot fail.
  [[nodiscard]] static std::unique_ptr<DatabaseRegistry> register_database(
      core::storage::FileSystem& fs, std::string default_name, core::graph::GraphStore store,
      std::optional<std::string> file_path, std::optional<uint64_t> tx_memory_limit);

  [[nodiscard]] std::shared_ptr<DatabaseEntry> find(std::string_view name) const;
  // The database an alias names, else the database of that name; null when
  // neither exists. An alias wins over a database of the same name.
  [[nodiscard]] std::shared_ptr<DatabaseEntry> get(std::string_view name_or_alias) const;
  [[nodiscard]] std::shared_ptr<DatabaseEntry> default_database() const { return find(default_name_); }
  [[nodiscard]] const std::string& default_name() const { return default_name_; }
  // None when the registry has no directory of its own (register_database
  // around a path without a parent): create_database and load_database then
  // fail with "no data directory configured".
  [[nodiscard]] const std::optional<std::string>& data_dir() const { return data_dir_; }
  [[nodiscard]] std::optional<uint64_t> memory_limit() const { return memory_limit_; }
  // Where the databases' files live (the studio files beside them too).
  [[nodiscard]] core::storage::FileSystem& file_system() const { return *fs_; }
  [[nodiscard]] AliasMap aliases() const;
  // The database an alias names, else `name` itself.
  [[nodiscard]] std::string resolve_alias(std::string_view name) const;

  // Every database with its default and read-only flags and its aliases,
  // sorted by name in ascending byte order; taken under the map's read lock,
  // then the aliases' (the lock order of the registry).
  [[nodiscard]] std::vector<DatabaseSummary> summaries() const;

  // Counts of every database whose read transaction could start, under the
  // map's read lock.
  [[nodiscard]] std::vector<DatabaseSummary> startup_summaries() const;

  // The serialised user catalog as it is now.
  using CatalogBytes = core::util::FunctionRef<std::vector<uint8_t>()>;

  // Writes every changed database with a path whose saving is not excluded,
  // as a whole new file from a consistent copy; the default database's file
  // carries the user catalog as its auxiliary blob. A database stays
  // changed when its save fails or a commit came after its copy. Returns
  // the messages of the saves that failed, and of a changed default
  // database that has no file to be saved to. One save_all runs at a time.
  //
  // `user_catalog` is called under the default file's path lock (the lock
  // of Database::write_aux_blob) right before that file is written, so a
  // catalog persisted meanwhile is not overwritten by an older one. It must
  // not wait for a thread that waits for that lock: serialise the catalog
  // before writing it with write_aux_blob, not while holding what this
  // callback takes.
  std::vector<std::string> save_all(CatalogBytes user_catalog);
  // The same with the catalog's bytes taken beforehand.
  std::vector<std::string> save_all(std::span<const uint8_t> user_catalog);

  // Writes the user catalog into the default database's file at once: as
  // its auxiliary blob when the file exists, else (a new path not written
  // yet) by saving the default database whole. Nothing happens when the
  // default database has no file. Takes turns with save_all, and
  // `user_catalog` is called under the file's lock as there, so of two
  // stores at once the later catalog is the one the file keeps. Fails with
  // the storage error's text.
  [[nodiscard]] std::expected<void, std::string> store_user_catalog(CatalogBytes user_catalog);

  // A new, empty database "<name>.skdb" in the data directory, written at
  // once. Fails for a name that is taken or cannot be a file name, and when
  // the file cannot be written ("failed to persist new database: ...").
  [[nodiscard]] std::expected<std::shared_ptr<DatabaseEntry>, std::string> create_database(
      std::string_view name);

  // Loads the file `file` of the data directory as database `name`,
  // replacing an entry of that name, and marks it loaded from a file.
  // Refuses a file name that is not a plain name in that directory (rules of
  // valid_database_name, the files beside it included), a file that another
  // database holds, and, before reading it, a file three times whose size
  // would not fit under the memory limit.
  [[nodiscard]] std::expected<std::shared_ptr<DatabaseEntry>, std::string> load_database(
      std::string_view name, std::string_view file);

  DatabaseRegistry(core::storage::FileSystem& fs, std::optional<std::string> data_dir,
                   std::string default_name, std::optional<uint64_t> memory_limit);
  DatabaseRegistry(const DatabaseRegistry&) = delete;
  DatabaseRegistry& operator=(const DatabaseRegistry&) = delete;

 private:
  // An entry whose TxManager has the registry's memory limit.
  [[nodiscard]] std::shared_ptr<DatabaseEntry> make_entry(std::optional<std::string> path,
                                                          core::graph::GraphStore store) const {
    return make_entry(std::move(path), std::move(store), memory_limit_);
  }
  [[nodiscard]] static std::shared_ptr<DatabaseEntry> make_entry(std::optional<std::string> path,
                                                                 core::graph::GraphStore store,
                                                                 std::optional<uint64_t> tx_memory_limit);
  // Writes `entry` (which has a path) whole from a consistent copy, with the
  // catalog as its auxiliary blob when `user_catalog` is given; the entry
  // is changed again when that fails or a commit came after the copy.
  [[nodiscard]] core::StorageResult<void> save_entry(const std::string& name, DatabaseEntry& entry,
                                                     const CatalogBytes* user_catalog);
  // The name of the database other than `except` whose file is `path`.
  // Needs the map's lock.
  [[nodiscard]] std::optional<std::string> file_holder(std::string_view path, std::string_view except) const;

  core::storage::FileSystem* fs_;
  std::optional<uint64_t> memory_limit_;
  std::string default_name_;
  std::optional<std::string> data_dir_;
  mutable std::shared_mutex databases_mutex_;
  DatabaseMap databases_;
  mutable std::shared_mutex aliases_mutex_;
  AliasMap aliases_;
  // Held by save_all from a database's copy to its file's rename: two saves
  // at once could otherwise rename the older copy over the newer.
  std::mutex save_mutex_;
};

// Whether `name` may become a database file name: not empty, well-formed
// UTF-8 without control characters (so no NUL and no line break), no path
// separator or "..", not "." itself, and short enough that every file
// beside the database ("<name>.skdb.lock", a save's temporary file) has a
// name within 255 bytes: at most 229 bytes.
[[nodiscard]] bool valid_database_name(std::string_view name);

}  // namespace server::registry
