#pragma once

// A database: one graph in memory tied to one database file P, the lock file
// beside it (P with its extension replaced by "skdb.lock"), the temporary
// files that full writes build (extension "skdb.tmp" and a suffix of its own
// per write) and the file's write-ahead log (P followed by ".wal").
//
// Opening is two halves. The file-system half (read_for_load: replay the
// log, read the whole file, open_files) runs first, then load() turns the
// bytes into a Database, which the server at once takes apart with
// into_parts() to keep only the graph. Saving always writes a whole new file
// (create). A Database that is dropped while its graph holds unsaved changes
// writes them back first (checkpoint), record by record.
//
// Nothing lost: a file is replaced only by a complete, synced new file
// (write, sync, rename, sync of the directory); every writer of one path
// (create, checkpoint, write_aux_blob, read_for_load) holds the path's lock
// (path_lock.h) while it runs, which also keeps out the writers of other
// processes. Between writes nothing is held: a Database open in one process
// does not stop another process from replacing its file.
//
// A Database has one owner and needs exclusive access; the file system it
// is given must outlive it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/id_hash.h"
#include "core/graph/store.h"
#include "core/storage/file_system.h"
#include "core/storage/page_manager.h"
#include "core/storage/record_location.h"
#include "core/storage/record_pages.h"
#include "core/storage_error.h"

namespace core::storage {

class Database {
 public:
  // What into_parts hands out.
  struct Parts {
    graph::GraphStore store;
    std::string path;
    std::vector<uint8_t> aux_blob;
  };

  // The database file opened for later writes (null for an empty or new
  // file).
  struct Files {
    std::unique_ptr<File> data_file;
  };

  // The file-system half of opening, ready for load().
  struct Opened {
    std::vector<uint8_t> data;
    Files files;
  };
  enum class OpenStep { Recovery, Read, Files };
  struct OpenFailure {
    OpenStep step;
    StorageError error;
  };

  [[nodiscard]] static std::string lock_path(std::string_view path);
  // The start of the temporary files' names; each full write appends a
  // suffix of its own (unique_temp_path).
  [[nodiscard]] static std::string temp_path(std::string_view path);
  // temp_path followed by "." and 16 random hexadecimal digits: two writes,
  // even of two processes, never build their files under one name.
  [[nodiscard]] static std::string unique_temp_path(std::string_view path);

  // The longest name a file in a directory may have (the file systems'
  // NAME_MAX).
  static constexpr size_t kMaxFileNameBytes = 255;
  // The bytes a save adds to temp_path's name to make it its own.
  static constexpr size_t kTempSuffixBytes = 17;
  // Whether the names of P and of every file beside it (lock file, a save's
  // temporary file, log) are at most kMaxFileNameBytes long.
  [[nodiscard]] static bool file_names_fit(std::string_view path);

  // Under the path's lock: writes a complete database file for `graph`
  // (with `aux` as auxiliary blob unless it is empty) into a temporary file
  // of its own and renames it over P. The records are encoded in parallel
  // on the calling thread's pool (record_pages.h). On failure the file at P
  // is unchanged
  // and the temporary file is removed (or, after a crash, by the next
  // open_files).
  [[nodiscard]] static StorageResult<void> create(FileSystem& fs, std::string_view path,
                                                  const graph::GraphStore& graph,
                                                  std::span<const uint8_t> aux);

  // Removes left-over temporary files (with their logs) and a stale log of
  // P, and opens P for reading and writing when `len` is not 0. Callers hold
  // the path's lock and replay the log first (read_for_load does all of it).
  [[nodiscard]] static StorageResult<Files> open_files(FileSystem& fs, std::string_view path, uint64_t len);

  // Under the path's lock: replays the log, reads the whole file (in
  // parallel on the calling thread's pool) and calls open_files. The failure
  // names the step.
  [[nodiscard]] static std::expected<Opened, OpenFailure> read_for_load(FileSystem& fs,
                                                                        std::string_view path);

  // Builds the database from the whole content of its file (empty for a
  // new database), decoding the records in parallel on the calling thread's
  // pool. The store is held to the limits of a database file (FileLimits). Consumes everything it is given;
  // on failure releases it all. The memory limit (core/memory_accounting.h) is checked along the way; an
  // allocation that fails is an Io error (ENOMEM).
  [[nodiscard]] static StorageResult<Database> load(FileSystem& fs, std::string path,
                                                    std::vector<uint8_t> data, Files files);

  // The graph, the path and the auxiliary blob; the file is closed. Never
  // writes to the database file.
  [[nodiscard]] static Parts into_parts(Database db);

  // Writes the graph's changes back into the file: record by record through
  // the log while the pages are held, else a full rewrite of the file.
  [[nodiscard]] StorageResult<void> checkpoint();

  // Stores `blob` as the auxiliary blob of the existing file at P, in place
  // and through the log, so a crash leaves the old blob or the new one.
  [[nodiscard]] static StorageResult<void> write_aux_blob(FileSystem& fs, std::string_view path,
                                                          std::span<const uint8_t> blob);

  // Checkpoints unsaved changes (a failure is logged).
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;

  [[nodiscard]] graph::GraphStore& store() { return store_; }
  [[nodiscard]] const graph::GraphStore& store() const { return store_; }
  [[nodiscard]] const NodeLocations& node_locations() const { return node_locations_; }
  [[nodiscard]] const EdgeLocations& edge_locations() const { return edge_locations_; }
  // Absent for a database without file contents and after a failed
  // checkpoint (the next one is then a full rewrite).
  [[nodiscard]] const std::optional<PageManager>& pages() const { return pages_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::vector<uint8_t>& aux_blob() const { return aux_blob_; }
  // When set, dropping skips the checkpoint.
  void set_closed(bool closed) { closed_ = closed; }

 private:
  Database(FileSystem& fs, std::string path, graph::GraphStore store);

  // load() without turning an allocation failure into an error.
  [[nodiscard]] static StorageResult<Database> load_file(FileSystem& fs, std::string path,
                                                         std::vector<uint8_t> data, Files files);
  [[nodiscard]] bool has_changes() const;
  [[nodiscard]] StorageResult<void> full_rewrite();
  [[nodiscard]] StorageResult<void> incremental(PageManager& pages, graph::GraphStore::Changes changes);
  // Marks the record at `at` deleted; a page left without live records
  // becomes a free page.
  [[nodiscard]] StorageResult<void> delete_slot(PageManager& pages, RecordLocation at);
  // Forgets where the record of `id` is stored, deleting its slot; nothing
  // when it has none.
  template <typename Locations, typename Id>
  [[nodiscard]] StorageResult<void> delete_stored(PageManager& pages, Locations& locations, Id id);

  FileSystem* fs_;  // null once moved from
  NodeLocations node_locations_;
  EdgeLocations edge_locations_;
  graph::GraphStore store_;
  std::optional<PageManager> pages_;
  std::string path_;
  std::vector<uint8_t> aux_blob_;
  std::optional<uint64_t> node_page_hint_;
  std::optional<uint64_t> edge_page_hint_;
  // A failed checkpoint took changes that are in no file: they count as
  // unsaved until a full rewrite succeeds.
  bool rewrite_pending_ = false;
  bool closed_ = false;
};

}  // namespace core::storage
