#pragma once

// The command line of the server: long options named after the settings, one
// short alias (-c for --config), help and version. The parser applies no
// defaults and reads no environment: an option that is not given stays
// absent, and the configuration loader (config.h) puts the other sources and
// the defaults in its place.
//
// Rules: each value-taking option takes exactly one value, the next argument
// or the text after "=" in "--name=value"; an argument of more than one
// character that begins with "-" is never taken as a value; an option may be
// given once; there are no positional arguments. Numbers use the settings'
// number syntax (number.h). Any error ends the process with status 2, help
// and version with 0.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server::config {

inline constexpr std::string_view kCommandName = "skelvorn-server";
inline constexpr std::string_view kServerVersion = "0.6.7";

// Exit statuses of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The parsed command line; every field is named after its setting except
// `config`. Paths are the argument's bytes, whatever their encoding; texts
// are valid UTF-8.
struct Cli {
  std::optional<std::string> config;  // path of the configuration file to read
  std::optional<std::string> listen;
  std::optional<std::string> http_listen;
  std::optional<std::string> data;
  std::optional<std::string> default_db;
  std::optional<std::string> memory_limit;
  std::optional<std::string> auth;
  std::optional<uint64_t> query_timeout;
  std::optional<uint64_t> slow_query_threshold;
  std::optional<uint64_t> idle_tx_timeout;
  std::optional<std::string> allowed_ips;
  std::optional<uint64_t> connections_per_ip;
  bool allow_drop_database = false;  // the flag can switch the setting on, never off
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<std::string> log_level;
  std::optional<std::string> log_dir;  // path

  friend bool operator==(const Cli&, const Cli&) = default;
};

// What the process does instead of starting when parsing yields no Cli: help
// or version (status 0, text for standard output) or an error (status 2,
// text for standard error). Texts end with a newline.
struct CliExit {
  int status = kExitOk;
  std::string out;
  std::string err;
};

// Parses the program arguments; args[0] names the program (its last path
// component is the usage line's program name) and is not an option.
[[nodiscard]] std::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args);

// The help text, naming `program` on its usage line.
[[nodiscard]] std::string cli_help(std::string_view program);
// "skelvorn-server 0.6.7" and a notice line, each ending with a newline.
[[nodiscard]] std::string cli_version();

}  // namespace server::config
