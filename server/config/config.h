#pragma once

// The merged settings of one start: built-in defaults, then the TOML file,
// then the environment (SKELVORN_<KEY>), then the command line, a later
// source overriding an earlier one. Config keeps what the sources said and
// nothing more: a key no source sets stays unset, and the start-up sequence
// puts the default in its place and interprets the value (startup/settings.h
// has the value syntaxes). For five settings Config also keeps which source
// supplied the value, for the start-up banner.
//
// Keys, environment variables, options and the defaults start-up applies:
//
//   key                   environment                     option                  default
//   listen                SKELVORN_LISTEN                 --listen                "0.0.0.0:7690"
//   http_listen           SKELVORN_HTTP_LISTEN            --http-listen           "0.0.0.0:7691"
//   data                  SKELVORN_DATA                   --data                  "/data"
//   default_db            SKELVORN_DEFAULT_DB             --default-db            "skelvorn"
//   memory_limit          SKELVORN_MEMORY_LIMIT           --memory-limit          9/10 of free memory
//   auth                  SKELVORN_AUTH                   --auth                  no seed user
//   query_timeout         SKELVORN_QUERY_TIMEOUT          --query-timeout         no limit
//   slow_query_threshold  SKELVORN_SLOW_QUERY_THRESHOLD   --slow-query-threshold  no threshold
//   idle_tx_timeout       SKELVORN_IDLE_TX_TIMEOUT        --idle-tx-timeout       60000 (0: none)
//   allowed_ips           SKELVORN_ALLOWED_IPS            --allowed-ips           every client
//   connections_per_ip    SKELVORN_CONNECTIONS_PER_IP     --connections-per-ip    half of each cap
//   allow_drop_database   SKELVORN_ALLOW_DROP_DATABASE    --allow-drop-database   not allowed
//   api_key               SKELVORN_API_KEY                --api-key               generated
//   api_base              SKELVORN_API_BASE               --api-base              none (relays send nothing)
//   log_level             SKELVORN_LOG_LEVEL              --log-level             "info"
//   log_dir               SKELVORN_LOG_DIR                --log-dir               none
//
// The file is chosen by --config, else "skelvorn.toml" in the working
// directory when it exists. The log level of the file changes nothing:
// logging is set up from the command line and the environment before the
// file is read (startup/logging_setup.h). Its log directory is made once
// the file is read, as the option's and the variable's are before logging
// starts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/cli.h"
#include "server/config/environment.h"

namespace server::config {

inline constexpr std::string_view kDefaultConfigFile = "skelvorn.toml";

// Where a setting came from, in precedence order.
enum class SettingSource : uint8_t { Default = 0, Toml = 1, Env = 2, Arg = 3 };

// "default", "toml", "env", "arg": what the banner prints.
[[nodiscard]] std::string_view setting_source_text(SettingSource source);

struct Config {
  std::optional<std::string> listen;
  std::optional<std::string> http_listen;
  std::optional<std::string> data;
  std::optional<std::string> default_db;
  std::optional<std::string> memory_limit;  // as written; startup::parse_memory_limit reads it
  std::optional<std::string> auth;
  std::optional<uint64_t> query_timeout;         // milliseconds
  std::optional<uint64_t> slow_query_threshold;  // milliseconds
  std::optional<uint64_t> idle_tx_timeout;       // milliseconds
  // The file's array as written; the environment's and the command line's
  // text split at "," with each piece trimmed (empty pieces kept).
  std::optional<std::vector<std::string>> allowed_ips;
  // Connections one client address may hold, over Bolt and over HTTP each.
  std::optional<uint64_t> connections_per_ip;
  std::optional<bool> allow_drop_database;  // unset means not allowed
  std::optional<std::string> api_key;
  // The online service's base address; no default, so that nothing is
  // sent off the machine unless the operator names a service.
  std::optional<std::string> api_base;
  std::optional<std::string> log_level;
  std::optional<std::string> log_dir;
  std::optional<std::string> config_path;  // the file that was read, as text

  SettingSource listen_source = SettingSource::Default;
  SettingSource http_listen_source = SettingSource::Default;
  SettingSource data_source = SettingSource::Default;
  SettingSource auth_source = SettingSource::Default;
  std::optional<SettingSource> memory_limit_source;  // unset while memory_limit is

  friend bool operator==(const Config&, const Config&) = default;
};

// Merges the sources. `default_file` is the file read when `cli.config` is
// absent and the file exists (any failure to query it means no file, without
// a message; when it exists, "using config file: {}" is logged at INFO).
// Errors, for the operator: those of load_file (file_config.h) and
// "invalid SKELVORN_QUERY_TIMEOUT: {}" (and so for SKELVORN_SLOW_QUERY_THRESHOLD,
// SKELVORN_IDLE_TX_TIMEOUT and SKELVORN_CONNECTIONS_PER_IP) with the variable's value. Environment variables
// that are not valid UTF-8 count as unset.
[[nodiscard]] std::expected<Config, std::string> load(const Cli& cli, const Environment& env,
                                                      std::string_view default_file = kDefaultConfigFile);

// An allowlist text split at every "," with each piece trimmed of white
// space; empty pieces stay (as empty entries), so "a,,b" is three entries.
[[nodiscard]] std::vector<std::string> split_allowed_ips(std::string_view text);

}  // namespace server::config
