#pragma once

// Where a database file's studio document lives beside it.

#include <optional>
#include <string>
#include <string_view>

namespace server::registry {

// The studio file of the database file `database_path`: "<stem>.studio.json"
// in the same directory. None when the path's last component is not a plain
// file name ("", ".", "..") or its stem is not UTF-8.
[[nodiscard]] std::optional<std::string> studio_file_path(std::string_view database_path);

}  // namespace server::registry
