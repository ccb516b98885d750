#pragma once

// The databases of a start: the `data` setting becomes the registry in one
// of three ways, tested in this order on the path:
//
//   single file   an existing regular file, or a name "<stem>.skdb" (stem
//                 not empty, extension compared case-sensitively) whether or
//                 not it exists: the file is loaded (log replay, read, load
//                 on the database heap) and registered under the default
//                 name, whatever it is called; it must exist.
//   directory     an existing directory: every "<name>.skdb" in it is
//                 loaded (registry::DatabaseRegistry::load_data_dir).
//   new path      nothing at the path: an empty default database that the
//                 first save writes to exactly that path; its folder must
//                 exist. Written with a final "/", the path is made as a
//                 directory instead, and used as one.
//
// A path that exists as something else (a device, a socket) is refused
// rather than replaced by the first save, and so is a start whose default
// database has no file yet where none can be written (its path's lock is
// taken once to see): it would take writes it can never keep. Two files of
// one database name in a directory stop the start before anything is read
// (registry::database_name_collision), and so does a default database whose
// file is there but does not load, in either mode: it holds the users, and
// an empty database served in its place would open the server to anyone.
// Such a file is never written.
//
// The user catalog is read from where it is written, the default
// database's file, in every mode.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/file_system.h"
#include "server/registry/database_registry.h"

namespace server::startup {

enum class DataMode : uint8_t { SingleFile, Directory, NewPath, Other };

// The mode for `path` as the file system shows it now (Other: it exists
// but is neither a regular file nor a directory).
[[nodiscard]] DataMode data_mode(core::storage::FileSystem& fs, std::string_view path);

struct LoadedDatabases {
  std::shared_ptr<registry::DatabaseRegistry> registry;
  // The mode the databases were loaded in.
  DataMode mode = DataMode::NewPath;
  // Where LOAD CSV reads from: "import" in the data directory, or beside
  // the database file (or the new path) otherwise.
  std::string import_directory;
  // The stored user catalog, empty when there is none.
  std::vector<uint8_t> catalog_blob;
  // The file that holds the user catalog: the single file, the default
  // database's file in a directory, or the new path.
  std::optional<std::string> catalog_path;
};

// Builds the registry for `data`; every database's TxManager gets
// `memory_limit`. Fails with the text that stops the start, naming the path
// ("data path {} is neither a file nor a directory" for DataMode::Other,
// "cannot open the database file {}: ...", "cannot use the data path {}:
// ...", registry::DatabaseRegistry::load_data_dir's). Logs under the
// start-up target. Blocks:
// call it on the blocking pool.
[[nodiscard]] std::expected<LoadedDatabases, std::string> load_databases(core::storage::FileSystem& fs,
                                                                         const std::string& data,
                                                                         const std::string& default_name,
                                                                         uint64_t memory_limit);

}  // namespace server::startup
