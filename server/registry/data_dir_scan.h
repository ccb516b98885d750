#pragma once

// The start-up scan of the data directory: every regular file named
// "<name>.skdb" is opened (log replay, whole-file read, lock file) and loaded
// on the database load pool, one after another; the alias file
// "aliases.json" is read beside them. A database that can't be opened is
// logged with its reason ("skipping '<name>': ...") and left on disk, and
// the caller is told (the default database's file must not be passed over).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/graph/store.h"
#include "core/storage/file_system.h"
#include "core/str_hash.h"
#include "core/util/function_ref.h"

namespace server::registry {

// A database the scan loaded.
struct ScannedDatabase {
  // The database the file holds (database_name_of_file).
  std::string name;
  std::string path;
  core::graph::GraphStore store;
  // The file's auxiliary blob (the user catalog in the default database).
  std::vector<uint8_t> aux_blob;
};

// A database file the scan did not load, left as it is.
struct SkippedDatabase {
  std::string name;
  std::string path;
  // Why: the error's text ("WAL recovery: {}" for the log's replay), or
  // "it is not a regular file".
  std::string reason;
};

// Loads every database file of `data_dir` in the order the directory lists
// them, handing each to `found`; a file that does not load, or an entry of
// such a name that is no regular file, is skipped with a warning and handed
// to `skipped`. A missing directory holds no databases. Fails with the text
// that stops a start: "cannot list the data directory {}: ..." when it
// cannot be listed or reading its entries breaks off midway, and the
// storage error's text when another process keeps a database file locked
// (core::storage::locked_elsewhere).
[[nodiscard]] std::expected<void, std::string> scan_data_dir(
    core::storage::FileSystem& fs, std::string_view data_dir,
    core::util::FunctionRef<void(ScannedDatabase)> found,
    core::util::FunctionRef<void(SkippedDatabase)> skipped);

// The database a file named `file_name` ("<stem>.skdb") of the data
// directory holds: its stem read as every name is read
// (normalise_database_name), or "unknown" when the stem is not UTF-8.
[[nodiscard]] std::string database_name_of_file(std::string_view file_name);

// Why the database files of `data_dir` cannot all be served: two of them
// hold one database (A.skdb and a.skdb, names being read in lower case),
// named with both files; none when every file has a name of its own or the
// directory cannot be listed.
[[nodiscard]] std::optional<std::string> database_name_collision(core::storage::FileSystem& fs,
                                                                 std::string_view data_dir);

// MemoryLimitExceeded (the use measured now and the limit) when three times
// the size of the file at `path` (0 when it cannot be read) does not fit
// beside the memory in use under `limit`; nothing when it fits or the limit
// is 0.
[[nodiscard]] std::optional<core::StorageError> memory_precheck(core::storage::FileSystem& fs,
                                                                std::string_view path, uint64_t limit);

using AliasMap = std::unordered_map<std::string, std::string, core::SeededStrHash, std::equal_to<>>;

// The aliases of "aliases.json" in `data_dir`: one JSON object from alias
// to database name. A missing, unreadable or malformed file gives none (the
// latter two with a warning).
[[nodiscard]] AliasMap read_aliases(core::storage::FileSystem& fs, std::string_view data_dir);

}  // namespace server::registry
