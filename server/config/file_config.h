#pragma once

// The configuration file: a TOML document whose top-level keys are the
// server's settings. Only the top level is read; unknown keys (and whole
// tables under a header) are skipped without a message, and keys are
// compared exactly (lower case, underscores). A file that fails in any way
// contributes nothing: there is no partly read configuration. Characters of
// the private use plane 15 are refused (the reader's non-ASCII characters
// travel there, see file_config.cpp); every other UTF-8 text is read as
// TOML 1.0.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::config {

// The file's share of the settings; a field is unset when the file lacks the
// key. Values are as the TOML reader delivers them (escapes resolved,
// nothing trimmed); what they mean is checked later, at start-up.
struct FileConfig {
  std::optional<std::string> listen;
  std::optional<std::string> http_listen;
  std::optional<std::string> data;
  std::optional<std::string> default_db;
  std::optional<std::string> memory_limit;  // a string, also for a plain byte count
  std::optional<std::string> auth;
  std::optional<uint64_t> query_timeout;         // 0 to 2^63 - 1
  std::optional<uint64_t> slow_query_threshold;  // 0 to 2^63 - 1
  std::optional<uint64_t> idle_tx_timeout;       // 0 to 2^63 - 1
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<uint64_t> connections_per_ip;  // 0 to 2^63 - 1
  std::optional<bool> allow_drop_database;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  std::optional<std::string> log_level;
  std::optional<std::string> log_dir;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

// Reads and converts the file at `path`. Errors, for the operator:
// "failed to read config file {path}: {cause}" (missing, unreadable, a
// directory or block device, not UTF-8; a pipe or character device, read to
// its end, that does not end within 10 s or holds more than 16 MiB) and
// "failed to parse config file {path}: {cause}"
// (TOML syntax, a key defined twice, a value of the wrong type, a negative
// timeout). The cause names the line and column, the key where there is one,
// and shows the source line with the faulty span marked. The path is shown
// as text, bytes that are not UTF-8 replaced.
[[nodiscard]] std::expected<FileConfig, std::string> load_file(std::string_view path);

// The conversion alone, of a file's text already read: `path` only names it
// in errors. Any byte string gives a FileConfig or an error.
[[nodiscard]] std::expected<FileConfig, std::string> parse_file_text(std::string_view path,
                                                                     std::string_view text);

}  // namespace server::config
