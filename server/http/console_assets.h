#pragma once

// The browser console's files, built into the program (server/console/,
// embedded by server/CMakeLists.txt), and how a request path finds one.
//
// The table is sorted by name in ascending byte order; names are relative
// paths with "/" separators. A text file is stored once, gzip-compressed,
// under its name with ".gz" appended; any other file under its own name.
// The bytes are constants of the program: views of them stay valid for its
// whole run. Threads: any.

#include <optional>
#include <span>
#include <string_view>

namespace server::http {

struct ConsoleAsset {
  std::string_view name;
  std::string_view bytes;
};

// The whole table (generated at build time).
[[nodiscard]] std::span<const ConsoleAsset> console_assets();

// The bytes stored under exactly `name` ("\" read as "/"), by binary
// search over the table.
[[nodiscard]] std::optional<std::string_view> find_console_asset(std::string_view name);
[[nodiscard]] std::optional<std::string_view> find_console_asset(std::span<const ConsoleAsset> table,
                                                                 std::string_view name);

// The content type of a file by the extension after the last "." of its
// name, compared with case; "application/octet-stream" for any other.
[[nodiscard]] std::string_view content_type_for(std::string_view name);

// What a console request is answered with.
struct ConsoleAnswer {
  unsigned status = 200;
  std::string_view content_type;
  bool gzip = false;  // content-encoding: gzip
  std::string_view body;
};

// The answer to a request for `path` (the target's path, not decoded):
// leading "/" removed ("index.html" when nothing is left); the name with
// ".gz" (sent compressed), else the name itself, else the index page for
// every other path (client-side routes of the console), else 404 "not
// found". The method, headers and Accept-Encoding play no part.
[[nodiscard]] ConsoleAnswer console_answer(std::string_view path);
[[nodiscard]] ConsoleAnswer console_answer(std::span<const ConsoleAsset> table, std::string_view path);

}  // namespace server::http
