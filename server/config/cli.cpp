#include "server/config/cli.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/format/escape.h"
#include "core/util/assert.h"
#include "server/config/number.h"

namespace server::config {

namespace {

enum class ValueKind : uint8_t { Path, Text, U64, Flag, Help, Version };

enum class Option : uint8_t {
  Config,
  Listen,
  HttpListen,
  Data,
  DefaultDb,
  MemoryLimit,
  Auth,
  QueryTimeout,
  SlowQueryThreshold,
  AllowedIps,
  AllowDropDatabase,
  ApiKey,
  ApiBase,
  LogLevel,
  LogDir,
  Help,
  Version,
};

struct OptionSpec {
  Option option;
  char short_name;  // 0: none
  std::string_view long_name;
  std::string_view value_name;  // empty for options without a value
  ValueKind kind;
  std::string_view help;
};

// In the order the help text lists them.
constexpr std::array kOptions = {
    OptionSpec{Option::Config, 'c', "config", "CONFIG", ValueKind::Path, "Path to configuration file (TOML)"},
    OptionSpec{Option::Listen, 0, "listen", "LISTEN", ValueKind::Text,
               "Bolt protocol listen address [default: 0.0.0.0:7690]"},
    OptionSpec{Option::HttpListen, 0, "http-listen", "HTTP_LISTEN", ValueKind::Text,
               "HTTP API and WebSocket listen address [default: 0.0.0.0:7691, use \"none\" to disable]"},
    OptionSpec{Option::Data, 0, "data", "DATA", ValueKind::Text,
               "Path to .skdb file or directory of .skdb files"},
    OptionSpec{Option::DefaultDb, 0, "default-db", "DEFAULT_DB", ValueKind::Text,
               "Default database name [default: skelvorn]"},
    OptionSpec{Option::MemoryLimit, 0, "memory-limit", "MEMORY_LIMIT", ValueKind::Text,
               "Memory limit (e.g. 4GB, 512MB)"},
    OptionSpec{Option::Auth, 0, "auth", "AUTH", ValueKind::Text, "Seed admin credentials (user:pass)"},
    OptionSpec{Option::QueryTimeout, 0, "query-timeout", "QUERY_TIMEOUT", ValueKind::U64,
               "Query timeout in milliseconds"},
    OptionSpec{Option::SlowQueryThreshold, 0, "slow-query-threshold", "SLOW_QUERY_THRESHOLD", ValueKind::U64,
               "Slow query logging threshold in milliseconds"},
    OptionSpec{Option::AllowedIps, 0, "allowed-ips", "ALLOWED_IPS", ValueKind::Text,
               "IP allowlist (comma-separated CIDR ranges)"},
    OptionSpec{Option::AllowDropDatabase, 0, "allow-drop-database", "", ValueKind::Flag,
               "Allow DROP DATABASE via Studio and HTTP API"},
    OptionSpec{Option::ApiKey, 0, "api-key", "API_KEY", ValueKind::Text,
               "API key for HTTP API authentication (auto-generated if not set)"},
    OptionSpec{Option::ApiBase, 0, "api-base", "API_BASE", ValueKind::Text,
               "Base address of the online service the console's relays call (none if not set)"},
    OptionSpec{Option::LogLevel, 0, "log-level", "LOG_LEVEL", ValueKind::Text,
               "Log level (trace, debug, info, warn, error)"},
    OptionSpec{Option::LogDir, 0, "log-dir", "LOG_DIR", ValueKind::Path,
               "Directory for log files (daily rotation, e.g. skelvorn.log.2026-03-13)"},
    OptionSpec{Option::Help, 'h', "help", "", ValueKind::Help, "Print help"},
    OptionSpec{Option::Version, 'V', "version", "", ValueKind::Version, "Print version"},
};

std::string_view program_name(std::span<const std::string_view> args) {
  if (args.empty() || args[0].empty()) return kCommandName;
  std::string_view name = args[0];
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.empty() ? kCommandName : name;
}

std::string option_name(const OptionSpec& spec) { return fmt::format("--{}", spec.long_name); }

const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& spec : kOptions)
    if (spec.long_name == name) return &spec;
  return nullptr;
}

const OptionSpec* find_short(char name) {
  for (const OptionSpec& spec : kOptions)
    if (spec.short_name != 0 && spec.short_name == name) return &spec;
  return nullptr;
}

// A value is never taken from an argument that looks like another option.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

void store_text(Cli& cli, Option option, std::string value) {
  switch (option) {
    case Option::Config:
      cli.config = std::move(value);
      return;
    case Option::Listen:
      cli.listen = std::move(value);
      return;
    case Option::HttpListen:
      cli.http_listen = std::move(value);
      return;
    case Option::Data:
      cli.data = std::move(value);
      return;
    case Option::DefaultDb:
      cli.default_db = std::move(value);
      return;
    case Option::MemoryLimit:
      cli.memory_limit = std::move(value);
      return;
    case Option::Auth:
      cli.auth = std::move(value);
      return;
    case Option::AllowedIps:
      cli.allowed_ips = std::move(value);
      return;
    case Option::ApiKey:
      cli.api_key = std::move(value);
      return;
    case Option::ApiBase:
      cli.api_base = std::move(value);
      return;
    case Option::LogLevel:
      cli.log_level = std::move(value);
      return;
    case Option::LogDir:
      cli.log_dir = std::move(value);
      return;
    case Option::QueryTimeout:
    case Option::SlowQueryThreshold:
    case Option::AllowDropDatabase:
    case Option::Help:
    case Option::Version:
      break;
  }
  VERIFY_NOT_REACHED();
}

CliExit usage_error(std::string_view program, std::string_view message) {
  return CliExit{kExitUsage, "",
                 fmt::format("{}: {}\nUsage: {} [OPTIONS]\nTry '{} --help' for more information.\n",
                             kCommandName, message, program, program)};
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  const std::string_view program = program_name(args);
  Cli cli;
  std::array<bool, kOptions.size()> seen{};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const OptionSpec* spec = nullptr;
    std::optional<std::string_view> attached;
    if (arg.size() > 2 && arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      if (const size_t eq = name.find('='); eq != std::string_view::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      spec = find_long(name);
    } else if (arg.size() == 2 && arg.front() == '-') {
      spec = find_short(arg[1]);
    } else if (!looks_like_option(arg)) {
      return std::unexpected(
          usage_error(program, fmt::format("unexpected argument {}", core::format::debug_quoted(arg))));
    }
    if (spec == nullptr)
      return std::unexpected(
          usage_error(program, fmt::format("unknown option {}", core::format::debug_quoted(arg))));

    const auto index = static_cast<size_t>(spec - kOptions.data());
    if (seen[index])
      return std::unexpected(
          usage_error(program, fmt::format("option '{}' given more than once", option_name(*spec))));
    seen[index] = true;

    switch (spec->kind) {
      case ValueKind::Help:
      case ValueKind::Version:
      case ValueKind::Flag:
        if (attached)
          return std::unexpected(
              usage_error(program, fmt::format("option '{}' takes no value", option_name(*spec))));
        if (spec->kind == ValueKind::Help) return std::unexpected(CliExit{kExitOk, cli_help(program), ""});
        if (spec->kind == ValueKind::Version) return std::unexpected(CliExit{kExitOk, cli_version(), ""});
        cli.allow_drop_database = true;
        continue;
      case ValueKind::Path:
      case ValueKind::Text:
      case ValueKind::U64:
        break;
    }

    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      return std::unexpected(usage_error(
          program, fmt::format("option '{}' needs a value <{}>", option_name(*spec), spec->value_name)));
    }

    if (spec->kind == ValueKind::U64) {
      const auto number = parse_unsigned<uint64_t>(value);
      if (!number)
        return std::unexpected(usage_error(
            program,
            fmt::format("option '{}' needs an unsigned decimal integer, got {}: {}", option_name(*spec),
                        core::format::debug_quoted(value), number_error_text(number.error()))));
      (spec->option == Option::QueryTimeout ? cli.query_timeout : cli.slow_query_threshold) = *number;
      continue;
    }
    if (spec->kind == ValueKind::Text && !core::format::is_valid_utf8(value))
      return std::unexpected(usage_error(
          program, fmt::format("the value of option '{}' is not valid UTF-8", option_name(*spec))));
    store_text(cli, spec->option, std::string(value));
  }
  return cli;
}

std::string cli_help(std::string_view program) {
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const OptionSpec& spec : kOptions) {
    std::string left = spec.short_name != 0 ? fmt::format("-{}, ", spec.short_name) : std::string("    ");
    left += option_name(spec);
    if (!spec.value_name.empty()) left += fmt::format(" <{}>", spec.value_name);
    rows.emplace_back(std::move(left), spec.help);
  }
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());

  std::string out =
      fmt::format("{} {}\n\nSkelvorn graph database server\n\nUsage: {} [OPTIONS]\n\nOptions:\n",
                  kCommandName, kServerVersion, program);
  for (const auto& [left, help] : rows) out += fmt::format("  {:<{}}  {}\n", left, width, help);
  return out;
}

std::string cli_version() {
  return fmt::format("{} {}\nA property-graph database server speaking Bolt and HTTP.\n", kCommandName,
                     kServerVersion);
}

}  // namespace server::config
