/*
 * Builds the whole banner as one string and leaves the printing to the caller. banner_text()
 * appends line by line: logo, client addresses, databases, user status, then the settings with
 * their sources and the closing hints. The small helpers above it keep labels aligned and colours
 * closed. Facts that are not set mostly drop their line, so the banner's height varies.
 */
#include "server/startup/banner.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/startup/readable.h"

namespace server::startup {

namespace {

// Terminal colour sequences. Each coloured span ends with RESET, or the colour would run on into
// the text after it.
constexpr std::string_view CYAN = "\x1b[36m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view RESET = "\x1b[0m";

// "SKELVORN" in block letters, 31 characters a row.
constexpr std::string_view kLogo[3] = {
    "█▀▀ █▄▀ █▀▀ █   █ █ █▀█ █▀█ █▀▄",
    "▀▀█ █▄  █▀  █   █ █ █ █ ██▀ █ █",
    "▀▀▀ ▀ ▀ ▀▀▀ ▀▀▀  ▀  ▀▀▀ ▀ ▀ ▀ ▀",
};
constexpr std::string_view kNotice = "property-graph database server";
constexpr std::string_view kDocs = "README.md and docs/ of the source tree";

// Values start in this column.
constexpr size_t kValueColumn = 13;

// "  " DIM label RESET and the spaces up to the value column.
std::string label(std::string_view text) {
  // The padding counts only the indent and the text, since the colour sequences take up no column:
  // "Databases" gets 13 - 2 - 9 = 2 spaces. A label may have at most 11 characters; a longer one
  // would wrap the unsigned subtraction.
  return fmt::format("  {}{}{}{}", DIM, text, RESET, std::string(kValueColumn - 2 - text.size(), ' '));
}

std::string dimmed_source(std::string_view text) { return fmt::format("{}({}){}", DIM, text, RESET); }

// Only exactly 1 is singular, so 0 gives "0 users".
std::string users_text(size_t users) { return fmt::format("{} user{}", users, users == 1 ? "" : "s"); }

}  // namespace

std::string banner_text(const BannerFacts& f) {
  std::string out;
  const auto line = [&](std::string text) {
    out += text;
    out += '\n';
  };
  line("");
  line(fmt::format("  {}{}{}   {}v{}{}", CYAN, kLogo[0], RESET, DIM, f.version, RESET));
  line(fmt::format("  {}{}{}   {}{}{}", CYAN, kLogo[1], RESET, DIM, kNotice, RESET));
  line(fmt::format("  {}{}{}", CYAN, kLogo[2], RESET));
  line("");
  // http_display alone decides whether the HTTP lines appear, here and in the block after the Bolt
  // line.
  if (f.http_display) line(label("Studio") + fmt::format("{}http://{}{}", CYAN, *f.http_display, RESET));
  line(label("Bolt") +
       fmt::format("{}bolt://{}{}  {}(protocol v5.1–6.0){}", CYAN, f.bolt_display, RESET, DIM, RESET));
  if (f.http_display) {
    line(label("HTTP API") + fmt::format("{}http://{}/api{}", CYAN, *f.http_display, RESET));
    line(label("API docs") + fmt::format("{}http://{}/api/docs{}", CYAN, *f.http_display, RESET));
    line(label("API key") + fmt::format("{}{}{}", YELLOW, f.api_key.value_or(""), RESET));
  }
  line("");
  // Sorted in a copy, because the facts are const and arrive in any order.
  std::vector<registry::DatabaseSummary> databases = f.databases;
  std::sort(
      databases.begin(), databases.end(),
      [](const registry::DatabaseSummary& a, const registry::DatabaseSummary& b) { return a.name < b.name; });
  for (size_t i = 0; i < databases.size(); ++i) {
    const registry::DatabaseSummary& db = databases[i];
    const std::string text =
        fmt::format("{} ({} nodes, {} edges){}", db.name, format_count(db.nodes), format_count(db.edges),
                    db.is_default && databases.size() >= 2 ? " (default)" : "");
    // Only the first row carries the label; later rows get 13 spaces so that their names start in
    // the same column. With no databases, neither label nor row is printed.
    line((i == 0 ? label("Databases") : std::string(kValueColumn, ' ')) + text);
  }
  // The status line is printed in either case, and having no users means open access. The second
  // Auth line, among the settings, appears only with users and adds where they were configured.
  if (f.users > 0)
    line(label("Auth") + users_text(f.users));
  else
    line(label("Auth") + fmt::format("{}disabled (open access){}", YELLOW, RESET));
  line("");
  line(label("Config") +
       (f.config_path ? fmt::format("loaded {}", *f.config_path) : std::string("see skelvorn.example.toml")));
  line(label("Bolt") + f.bolt_address + " " + dimmed_source(f.listen_source));
  // Tests http_address, the bound address, and not http_display: the two are separate facts, and
  // the caller has to set both for a complete banner.
  if (f.http_address) line(label("HTTP") + *f.http_address + " " + dimmed_source(f.http_source));
  line(label("Data") + f.data + " " + dimmed_source(f.data_source));
  if (f.memory_limit) line(label("Memory") + *f.memory_limit + " " + dimmed_source(f.memory_source));
  if (f.log_dir) line(label("Log dir") + fmt::format("{}{}{}", CYAN, *f.log_dir, RESET));
  if (f.users > 0) line(label("Auth") + users_text(f.users) + " " + dimmed_source(f.auth_source));
  line("");
  line(label("Docs") + fmt::format("{}{}{}", CYAN, kDocs, RESET));
  line("");
  line(fmt::format("  {}Press Ctrl+C to stop the server{}", DIM, RESET));
  line(fmt::format("  {}Run with --help for all options{}", DIM, RESET));
  line("");
  return out;
}

}  // namespace server::startup
