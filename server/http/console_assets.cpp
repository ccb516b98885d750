/*
 * Turns a console request path into a status, a content type and bytes. console_answer cuts the
 * path down to a name and tries up to four table lookups through find_console_asset, the first hit
 * winning, while content_type_for labels a file by its extension. Asset bytes are returned as
 * views into the table, not copied, and no state is kept between calls.
 */
#include "server/http/console_assets.h"

#include <algorithm>
#include <string>

namespace server::http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

}  // namespace

std::optional<std::string_view> find_console_asset(std::span<const ConsoleAsset> table,
                                                   std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  // lower_bound stops at the first name not less than the key, which may be another name or the
  // end, so both are tested before the bytes are used.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const ConsoleAsset& a, std::string_view k) { return a.name < k; });
  if (it == table.end() || it->name != key) return std::nullopt;
  return it->bytes;
}

std::optional<std::string_view> find_console_asset(std::string_view name) {
  return find_console_asset(console_assets(), name);
}

std::string_view content_type_for(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", kHtml},
      {"htm", kHtml},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

ConsoleAnswer console_answer(std::span<const ConsoleAsset> table, std::string_view path) {
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const std::string compressed = std::string(name) + ".gz";
  // The type is taken from the name without ".gz": "app.js" found as "app.js.gz" goes out as
  // JavaScript, where "gz" would give application/octet-stream.
  if (auto bytes = find_console_asset(table, compressed)) return {200, content_type_for(name), true, *bytes};
  if (auto bytes = find_console_asset(table, name)) return {200, content_type_for(name), false, *bytes};
  // A missing file such as "/x.png" also ends here, with status 200 and HTML.
  if (auto bytes = find_console_asset(table, "index.html.gz")) return {200, kHtml, true, *bytes};
  if (auto bytes = find_console_asset(table, "index.html")) return {200, kHtml, false, *bytes};
  return {404, "text/plain; charset=utf-8", false, "not found"};
}

ConsoleAnswer console_answer(std::string_view path) { return console_answer(console_assets(), path); }

}  // namespace server::http
