/*
 * Builds the server's Config by laying its sources over one another: the configuration file, then
 * the environment, then the command line, each replacing what an earlier one set. The order of the
 * steps in load is therefore the precedence of the sources. For some settings it also records
 * which source supplied the value, and these marks must change together with the values. A file
 * that fails to load or an environment number that does not parse ends the load with an error
 * text.
 */
#include "server/config/config.h"

#include <fmt/format.h>

#include "core/format/utf8.h"
#include "core/platform/syscalls.h"
#include "core/unicode/properties.h"
#include "core/util/assert.h"
#include "server/config/file_config.h"
#include "server/config/number.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::config {

namespace {

// Returns `current` when the variable yields no text, so the caller can assign the result
// unconditionally. A text that does not parse is an error rather than a fall back to `current`,
// and the message quotes it.
std::expected<std::optional<uint64_t>, std::string> env_number(const Environment& env, std::string_view name,
                                                               std::optional<uint64_t> current) {
  const auto value = env.text(name);
  if (!value) return current;
  const auto number = parse_unsigned<uint64_t>(*value);
  if (!number) return std::unexpected(fmt::format("invalid {}: {}", name, *value));
  return *number;
}

// Leaves the field alone when the variable yields no text. It does not report whether it replaced
// anything, which is why load asks for the same variable again to set a source.
void env_text(const Environment& env, std::string_view name, std::optional<std::string>& field) {
  if (auto value = env.text(name)) field = std::move(*value);
}

}  // namespace

std::string_view setting_source_text(SettingSource source) {
  switch (source) {
    case SettingSource::Default:
      return "default";
    case SettingSource::Toml:
      return "toml";
    case SettingSource::Env:
      return "env";
    case SettingSource::Arg:
      return "arg";
  }
  VERIFY_NOT_REACHED();
}

std::vector<std::string> split_allowed_ips(std::string_view text) {
  std::vector<std::string> entries;
  while (true) {
    const size_t comma = text.find(',');
    entries.emplace_back(core::unicode::trim_white_space(text.substr(0, comma)));
    // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and repeat
    // the loop without end.
    if (comma == std::string_view::npos) return entries;
    text.remove_prefix(comma + 1);
  }
}

// Reads `cli` without changing it and returns either a complete Config or the first error met,
// never a partly filled one.
std::expected<Config, std::string> load(const Cli& cli, const Environment& env,
                                        std::string_view default_file) {
  Config config;

  // 1. The file: the one named on the command line (read without a prior
  // test, so a missing file is an error), else the default one when it
  // exists.
  FileConfig file;
  if (cli.config) {
    // The path kept in the Config is made valid UTF-8, while load_file gets the original bytes, as
    // the lossy form may no longer name the same file.
    config.config_path = core::format::lossy_utf8(*cli.config);
    auto loaded = load_file(*cli.config);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    file = std::move(*loaded);
  } else {
    core::platform::syscalls::FileStatus status;
    // When stat fails, `file` keeps its initial state and config_path is not set; the remaining
    // steps run the same way.
    if (core::platform::syscalls::stat(default_file, status) >= 0) {
      SKV_INFO(log_targets::kStartup, "using config file: {}", core::format::lossy_utf8(default_file));
      auto loaded = load_file(default_file);
      if (!loaded) return std::unexpected(std::move(loaded).error());
      file = std::move(*loaded);
      config.config_path = core::format::lossy_utf8(default_file);
    }
  }

  // 2. The file's values.
  const auto toml_source = [](bool present) {
    return present ? SettingSource::Toml : SettingSource::Default;
  };
  // Sources are tracked for these four settings and the memory limit only. The file is the first
  // source, so an absent value is marked Default here and later steps overwrite the mark.
  config.listen_source = toml_source(file.listen.has_value());
  config.http_listen_source = toml_source(file.http_listen.has_value());
  config.data_source = toml_source(file.data.has_value());
  config.auth_source = toml_source(file.auth.has_value());
  if (file.memory_limit) config.memory_limit_source = SettingSource::Toml;
  config.listen = std::move(file.listen);
  config.http_listen = std::move(file.http_listen);
  config.data = std::move(file.data);
  config.default_db = std::move(file.default_db);
  config.memory_limit = std::move(file.memory_limit);
  config.auth = std::move(file.auth);
  config.query_timeout = file.query_timeout;
  config.slow_query_threshold = file.slow_query_threshold;
  config.idle_tx_timeout = file.idle_tx_timeout;
  config.allowed_ips = std::move(file.allowed_ips);
  config.connections_per_ip = file.connections_per_ip;
  config.allow_drop_database = file.allow_drop_database;
  config.api_key = std::move(file.api_key);
  config.api_base = std::move(file.api_base);
  config.log_level = std::move(file.log_level);
  config.log_dir = std::move(file.log_dir);

  // 3. and 4. The environment: a variable that is set (even to the empty
  // text) and valid UTF-8 replaces the value.
  if (env.text("SKELVORN_LISTEN")) config.listen_source = SettingSource::Env;
  if (env.text("SKELVORN_HTTP_LISTEN")) config.http_listen_source = SettingSource::Env;
  if (env.text("SKELVORN_DATA")) config.data_source = SettingSource::Env;
  if (env.text("SKELVORN_AUTH")) config.auth_source = SettingSource::Env;
  if (env.text("SKELVORN_MEMORY_LIMIT")) config.memory_limit_source = SettingSource::Env;
  // Each variable whose source is set above must also be applied here under the same name, or the
  // recorded source would not match the value.
  env_text(env, "SKELVORN_LISTEN", config.listen);
  env_text(env, "SKELVORN_HTTP_LISTEN", config.http_listen);
  env_text(env, "SKELVORN_DATA", config.data);
  env_text(env, "SKELVORN_DEFAULT_DB", config.default_db);
  env_text(env, "SKELVORN_MEMORY_LIMIT", config.memory_limit);
  env_text(env, "SKELVORN_AUTH", config.auth);
  // The number is checked before the command line is considered, so a malformed variable ends the
  // load even if the matching option is given.
  auto timeout = env_number(env, "SKELVORN_QUERY_TIMEOUT", config.query_timeout);
  if (!timeout) return std::unexpected(std::move(timeout).error());
  config.query_timeout = *timeout;
  auto threshold = env_number(env, "SKELVORN_SLOW_QUERY_THRESHOLD", config.slow_query_threshold);
  if (!threshold) return std::unexpected(std::move(threshold).error());
  config.slow_query_threshold = *threshold;
  auto idle_tx = env_number(env, "SKELVORN_IDLE_TX_TIMEOUT", config.idle_tx_timeout);
  if (!idle_tx) return std::unexpected(std::move(idle_tx).error());
  config.idle_tx_timeout = *idle_tx;
  // Replaces the file's whole list; entries of the two sources are not merged.
  if (const auto ips = env.text("SKELVORN_ALLOWED_IPS")) config.allowed_ips = split_allowed_ips(*ips);
  auto per_ip = env_number(env, "SKELVORN_CONNECTIONS_PER_IP", config.connections_per_ip);
  if (!per_ip) return std::unexpected(std::move(per_ip).error());
  config.connections_per_ip = *per_ip;
  // Any text other than "1" or "true" turns the setting off, so "0" or "TRUE" overrides a true
  // from the file.
  if (const auto drop = env.text("SKELVORN_ALLOW_DROP_DATABASE"))
    config.allow_drop_database = *drop == "1" || *drop == "true";
  env_text(env, "SKELVORN_API_KEY", config.api_key);
  env_text(env, "SKELVORN_API_BASE", config.api_base);
  env_text(env, "SKELVORN_LOG_LEVEL", config.log_level);
  env_text(env, "SKELVORN_LOG_DIR", config.log_dir);

  // 5. The command line.
  const auto arg = [](const std::optional<std::string>& option, std::optional<std::string>& field,
                      SettingSource* source) {
    // An absent option must leave both the field and its source as the earlier steps set them.
    // `source` is null for settings whose origin is not recorded.
    if (!option) return;
    field = *option;
    if (source != nullptr) *source = SettingSource::Arg;
  };
  arg(cli.listen, config.listen, &config.listen_source);
  arg(cli.http_listen, config.http_listen, &config.http_listen_source);
  arg(cli.data, config.data, &config.data_source);
  arg(cli.default_db, config.default_db, nullptr);
  arg(cli.auth, config.auth, &config.auth_source);
  if (cli.memory_limit) {
    config.memory_limit = *cli.memory_limit;
    config.memory_limit_source = SettingSource::Arg;
  }
  // Without these tests an option that was not given would replace a value from the file or the
  // environment with an empty one.
  if (cli.query_timeout) config.query_timeout = cli.query_timeout;
  if (cli.slow_query_threshold) config.slow_query_threshold = cli.slow_query_threshold;
  if (cli.idle_tx_timeout) config.idle_tx_timeout = cli.idle_tx_timeout;
  // As with the environment, the given list replaces the earlier one as a whole: a file list of
  // three ranges and "--allowed-ips ::1" leave one entry.
  if (cli.allowed_ips) config.allowed_ips = split_allowed_ips(*cli.allowed_ips);
  if (cli.connections_per_ip) config.connections_per_ip = cli.connections_per_ip;
  // Absence of the flag says nothing, so a value from the file or the environment stands.
  if (cli.allow_drop_database) config.allow_drop_database = true;
  arg(cli.api_key, config.api_key, nullptr);
  arg(cli.api_base, config.api_base, nullptr);
  arg(cli.log_level, config.log_level, nullptr);
  // Does not go through `arg` because the option holds raw path bytes, which are converted to
  // valid UTF-8 here.
  if (cli.log_dir) config.log_dir = core::format::lossy_utf8(*cli.log_dir);
  return config;
}

}  // namespace server::config
