/*
 * Builds the studio path from the database path by text alone, without touching a file system.
 */
#include "server/registry/studio_file.h"

#include "core/format/escape.h"
#include "core/storage/file_system.h"

namespace server::registry {

std::optional<std::string> studio_file_path(std::string_view database_path) {
  const std::string_view name = core::storage::path_file_name(database_path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string_view stem = core::storage::path_stem(database_path);
  if (!core::format::is_valid_utf8(stem)) return std::nullopt;
  // Cutting off the name's length keeps the directory and its separator: "data/a.skdb" leaves
  // "data/", then gives "data/a.studio.json".
  std::string path(database_path.substr(0, database_path.size() - name.size()));
  path.append(stem);
  path.append(".studio.json");
  return path;
}

}  // namespace server::registry
