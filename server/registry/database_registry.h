#pragma once

// DatabaseRegistry: every open database of the server by name, each a
// shared DatabaseEntry with its own TxManager, and the aliases. Built at
// start-up from the data directory (load_data_dir); saved whole, database
// by database (save_all).
//
// Threads: any. The name map and the alias map each sit behind a
// writer-preferring read-write lock; when both are held the name map's is
// taken first, and none is ever taken twice on one thread. An entry's flags
// are atomic; its TxManager guards its graph; saves, and the operations
// that move or remove a database's files (rename, unload, drop), take turns.
//
// Every operation that gives a database a name or puts a client's name
// into a path refuses what valid_database_name refuses. The operations
// answer an error text the callers show as it is (HTTP handlers and the
// session's database statements alike).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage/file_system.h"
#include "core/str_hash.h"
#include "core/tx/tx_manager.h"
#include "core/util/function_ref.h"
#include "server/lib/transaction_slots.h"
#include "server/registry/data_dir_scan.h"
#include "server/registry/query_cache.h"
#include "server/registry/writer_preferring_mutex.h"

namespace server::registry {

struct DatabaseEntry {
  // The file the database is loaded from and saved to. None for a database
  // that has no file and must not get one (register_database without a
  // path); such an entry is never saved, and save_all reports it once it
  // has changed.
  std::optional<std::string> file_path;
  std::shared_ptr<core::tx::TxManager> tx_manager;
  std::shared_ptr<SharedQueryCache> plan_cache = std::make_shared<SharedQueryCache>();
  // The reader slots of tx_manager that explicit transactions may hold.
  std::shared_ptr<lib::TransactionSlots> transaction_slots = std::make_shared<lib::TransactionSlots>();
  // Never saved by save_all (writes are refused by the session).
  std::atomic<bool> read_only{false};
  // Its graph was loaded on the database heap.
  std::atomic<bool> in_database_heap{false};
  // Changed since its file was last written. Writers set it after they
  // commit.
  std::atomic<bool> dirty{false};
  // Kept in memory by design (no data directory): never saved, and not
  // reported by save_all when it changes.
  bool memory_only = false;
  // Whether the file at file_path is this database's own: it was loaded
  // from it or has written it. A database that has not (the default of a
  // fresh data directory) makes its file only where none is, so no save
  // replaces a file an upload or a user put there.
  std::atomic<bool> owns_file{true};
  // The graph version its file holds: a commit through an entry that a
  // rename replaced marks only that entry, and the version still tells.
  std::atomic<uint64_t> saved_version{0};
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

// An error text of a registry operation, shown to clients as it is.
using OpResult = std::expected<void, std::string>;
using EntryResult = std::expected<std::shared_ptr<DatabaseEntry>, std::string>;

class DatabaseRegistry {
 public:
  using DatabaseMap =
      std::unordered_map<std::string, std::shared_ptr<DatabaseEntry>, core::SeededStrHash, std::equal_to<>>;

  // Opens every database file of `data_dir` (scan_data_dir), makes sure a
  // database named `default_name` exists (an empty one, saved at the next
  // save_all, when there is no file), returns free heap pages and reads
  // the aliases. Another database's file that does not load is skipped and
  // left as it is. Fails with the text that stops a start: the scan's, or
  // "cannot load the default database '{}' from {}: {reason}; ..." when the
  // default database's file is there but does not load (damaged,
  // unreadable, too large for the memory limit, no regular file): that
  // file holds the users, and serving an empty database in its place would
  // open the server to anyone. `fs` must outlive the registry. With
  // `default_catalog`, it receives the auxiliary blob of the default
  // database's file (the user catalog; empty when the file has none or is
  // missing).
  [[nodiscard]] static std::expected<std::unique_ptr<DatabaseRegistry>, std::string> load_data_dir(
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
  // changed when its save fails or a commit came after its copy. Every
  // database is tried, whatever failed before it. Returns the messages of
  // the saves that failed, and of a changed database that has no file to
  // be saved to although it should ("database '{}' is not saved: it has no
  // file").
  // One save_all runs at a time, holding the map's read lock throughout, so
  // no database is renamed, unloaded or dropped under it.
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
  // once under the map's write lock; without a data directory one kept in
  // memory only. Refuses an invalid name, an alias ("'{}' is already an
  // alias"), a database ("database '{}' already exists"), a file already
  // there ("a file for database '{}' already exists"); "failed to persist
  // new database: ..." when the file cannot be written.
  [[nodiscard]] EntryResult create_database(std::string_view name);

  // Loads the file `file` of the data directory as the read-only database
  // `name`. `file` is relative to the data directory: "absolute paths are
  // not allowed", "path traversal ('..') is not allowed"; "." and empty
  // components are skipped, and what remains must be a plain file name of
  // the directory. Refuses an alias name, a taken name (also when another
  // load took it meanwhile), a file another database holds, and, before
  // reading it, a file whose size three times over does not fit beside the
  // memory in use under the process's memory limit. Runs for long: call it
  // off the I/O threads.
  [[nodiscard]] EntryResult load_database(std::string_view name, std::string_view file);

  // Loads the uploaded file at `temp_path` as the writable database `name`
  // kept in memory only (for a server without a data directory), and
  // removes that file whatever happens. Refusals and failures as
  // load_database's.
  [[nodiscard]] EntryResult load_in_memory(std::string_view name, std::string_view temp_path);

  // Gives database `old_name` (not resolved through aliases) the name
  // `new_name`, renaming its file and studio file beside it; the entry is
  // marked changed so the next save writes it under the new name. Refuses
  // the default database, a database an alias names, a new name that is
  // invalid, an alias, a database, or whose files already exist, and
  // changes nothing when the file rename fails. The same name twice is a
  // success that looks nothing up.
  [[nodiscard]] OpResult rename_database(std::string_view old_name, std::string_view new_name);

  // Takes database `name` out of the registry, leaving its files; one with
  // changes not yet saved is saved first, and stays when that fails.
  // Refuses `active` and the default database, a database an alias names,
  // the last database and an unknown name. Runs for long (the save, the
  // release of the graph): call it off the I/O threads.
  [[nodiscard]] OpResult unload_database(std::string_view name, std::string_view active);
  // Takes database `name` out of the registry and removes its file and
  // studio file (a file that cannot be removed is logged and left).
  // Refusals as unload_database's.
  [[nodiscard]] OpResult drop_database(std::string_view name, std::string_view active);

  // The database whose file is `path`, when one is open.
  [[nodiscard]] std::optional<std::string> database_of_file(std::string_view path) const;

  // Holds a file name of the data directory for a writer of a new file (an
  // upload, a create, a rename): while held, no other claim on the same
  // file succeeds.
  class FileClaim {
   public:
    FileClaim(FileClaim&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)), path_(std::move(other.path_)) {}
    FileClaim& operator=(FileClaim&&) = delete;
    ~FileClaim();

   private:
    friend class DatabaseRegistry;
    FileClaim(DatabaseRegistry* registry, std::string path) : registry_(registry), path_(std::move(path)) {}
    DatabaseRegistry* registry_;
    std::string path_;
  };
  // A claim on the new file `path`; none when something exists there or
  // another claim holds it. Two uploads of one name never write one file.
  [[nodiscard]] std::optional<FileClaim> claim_new_file(std::string_view path);
  // claim_new_file for a file no database holds either, not even one that
  // has not written it yet; fails with the holder's name when one does,
  // with none when the file exists or is claimed.
  [[nodiscard]] std::expected<FileClaim, std::optional<std::string>> claim_unheld_file(std::string_view path);

  // Aliases, sorted by alias name in ascending byte order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> list_aliases() const;
  // The aliases naming `database`, sorted.
  [[nodiscard]] std::vector<std::string> aliases_for(std::string_view database) const;
  // "'{}' is already a database name", "alias '{}' already exists",
  // "target database '{}' does not exist"; an alias name that could not be
  // a file name is refused like a database name. Written to aliases.json
  // after the change.
  [[nodiscard]] OpResult create_alias(std::string_view alias, std::string_view database);
  // "alias '{}' does not exist", "target database '{}' does not exist".
  [[nodiscard]] OpResult update_alias(std::string_view alias, std::string_view database);
  // "alias '{}' does not exist".
  [[nodiscard]] OpResult remove_alias(std::string_view alias);
  // Writes aliases.json from the alias map (removed when there are none)
  // through a synced temporary file; failures are logged, never returned:
  // the map stays as it is.
  void persist_aliases() const;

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
  // The name of the database other than `except` whose file is `path`.
  // Needs the map's lock.
  [[nodiscard]] std::optional<std::string> file_holder(std::string_view path, std::string_view except) const;

  // The load shared by load_database and load_in_memory, from the checks
  // of the name to the entry's registration.
  [[nodiscard]] EntryResult load_file(std::string_view name, const std::string& path, bool in_memory);
  // Writes `entry` to its file when it changed since its last save (with
  // the catalog's bytes as the file's auxiliary blob when given): true when
  // written, false when nothing changed. Needs save_mutex_.
  [[nodiscard]] core::StorageResult<bool> save_entry(const std::string& name, DatabaseEntry& entry,
                                                     const CatalogBytes* user_catalog);
  // The aliases naming `database`, sorted; needs the aliases' lock.
  [[nodiscard]] std::vector<std::string> aliases_naming(std::string_view database) const;
  // Refuses a name that is an alias or a database; takes each lock alone.
  [[nodiscard]] OpResult name_is_free(std::string_view name) const;
  // The checks unload and drop share, then the entry taken out of the map
  // (the map's write lock held by `lock`). `verb` names the operation in
  // the refusals.
  [[nodiscard]] EntryResult take_out(std::string_view name, std::string_view active, std::string_view verb,
                                     std::unique_lock<WriterPreferringMutex>& lock);

  core::storage::FileSystem* fs_;
  std::optional<uint64_t> memory_limit_;
  std::string default_name_;
  std::optional<std::string> data_dir_;
  mutable WriterPreferringMutex databases_mutex_;
  DatabaseMap databases_;
  mutable WriterPreferringMutex aliases_mutex_;
  AliasMap aliases_;
  // Held by save_all from a database's copy to its file's rename (two saves
  // at once could otherwise rename the older copy over the newer), and by
  // rename, unload and drop, taken before the map's lock.
  std::mutex save_mutex_;
  std::mutex claims_mutex_;
  std::set<std::string, std::less<>> claims_;
};

// Releases a database taken out of the registry; for one loaded on the
// database heap, the heap's emptied regions go back to the system.
void free_database_entry(std::shared_ptr<DatabaseEntry> entry);

// Whether `name` may become a database file name: not empty, well-formed
// UTF-8 without control characters (so no NUL and no line break), no path
// separator or "..", not "." itself, and short enough that every file
// beside the database ("<name>.skdb.lock", a save's temporary file) has a
// name within 255 bytes: at most 229 bytes.
[[nodiscard]] bool valid_database_name(std::string_view name);

}  // namespace server::registry
