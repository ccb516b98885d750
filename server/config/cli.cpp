/*
 * Turns the program arguments into a Cli, or into a CliExit that holds the text and status to end
 * with. One table, kOptions, drives both parsing and the help text: parse_cli looks an argument up
 * in it, the entry's kind decides whether a value is taken and how it is checked, and store_text
 * or a branch for numbers puts the result in its field. Parsing stops at the first error or at the
 * first help or version option. No state outlives a call.
 */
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

// Decides how parse_cli treats an option. Path, Text and U64 take a value: Path keeps the bytes as
// given, Text must be valid UTF-8 and U64 must parse as a number. Flag, Help and Version refuse a
// value.
enum class ValueKind : uint8_t { Path, Text, U64, Flag, Help, Version };

// Names the field an option is stored in. A new enumerator needs a row in kOptions and a case in
// store_text, and a branch in parse_cli if its kind is U64.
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
  IdleTxTimeout,
  AllowedIps,
  ConnectionsPerIp,
  AllowDropDatabase,
  ApiKey,
  ApiBase,
  LogLevel,
  LogDir,
  Help,
  Version,
};

struct OptionEntry {
  Option option;
  char short_name;  // 0: none
  // Written without the leading dashes, since parse_cli strips them before the lookup and
  // option_name adds them back.
  std::string_view long_name;
  std::string_view value_name;  // empty for options without a value
  ValueKind kind;
  std::string_view help;
};

// In the order the help text lists them.
constexpr std::array kOptions = {
    OptionEntry{Option::Config, 'c', "config", "CONFIG", ValueKind::Path,
                "Path to configuration file (TOML)"},
    OptionEntry{Option::Listen, 0, "listen", "LISTEN", ValueKind::Text,
                "Bolt protocol listen address [default: 0.0.0.0:7690]"},
    OptionEntry{Option::HttpListen, 0, "http-listen", "HTTP_LISTEN", ValueKind::Text,
                "HTTP API and WebSocket listen address [default: 0.0.0.0:7691, use \"none\" to disable]"},
    OptionEntry{Option::Data, 0, "data", "DATA", ValueKind::Text,
                "Path to .skdb file or directory of .skdb files"},
    OptionEntry{Option::DefaultDb, 0, "default-db", "DEFAULT_DB", ValueKind::Text,
                "Default database name [default: skelvorn]"},
    OptionEntry{Option::MemoryLimit, 0, "memory-limit", "MEMORY_LIMIT", ValueKind::Text,
                "Memory limit (e.g. 4GB, 512MB)"},
    OptionEntry{Option::Auth, 0, "auth", "AUTH", ValueKind::Text, "Seed admin credentials (user:pass)"},
    OptionEntry{Option::QueryTimeout, 0, "query-timeout", "QUERY_TIMEOUT", ValueKind::U64,
                "Query timeout in milliseconds"},
    OptionEntry{Option::SlowQueryThreshold, 0, "slow-query-threshold", "SLOW_QUERY_THRESHOLD", ValueKind::U64,
                "Slow query logging threshold in milliseconds"},
    OptionEntry{Option::IdleTxTimeout, 0, "idle-tx-timeout", "IDLE_TX_TIMEOUT", ValueKind::U64,
                "Idle time that ends an open transaction, in milliseconds [default: 60000, 0: none]"},
    OptionEntry{Option::AllowedIps, 0, "allowed-ips", "ALLOWED_IPS", ValueKind::Text,
                "IP allowlist (comma-separated CIDR ranges)"},
    OptionEntry{Option::ConnectionsPerIp, 0, "connections-per-ip", "CONNECTIONS_PER_IP", ValueKind::U64,
                "Most connections of one client address, Bolt and HTTP each"},
    OptionEntry{Option::AllowDropDatabase, 0, "allow-drop-database", "", ValueKind::Flag,
                "Allow DROP DATABASE via Studio and HTTP API"},
    OptionEntry{Option::ApiKey, 0, "api-key", "API_KEY", ValueKind::Text,
                "API key for HTTP API authentication (auto-generated if not set)"},
    OptionEntry{Option::ApiBase, 0, "api-base", "API_BASE", ValueKind::Text,
                "Base address of the online service the console's relays call (none if not set)"},
    OptionEntry{Option::LogLevel, 0, "log-level", "LOG_LEVEL", ValueKind::Text,
                "Log level (trace, debug, info, warn, error, off)"},
    OptionEntry{Option::LogDir, 0, "log-dir", "LOG_DIR", ValueKind::Path,
                "Directory made at start (no log file is written there: the log goes to standard output)"},
    OptionEntry{Option::Help, 'h', "help", "", ValueKind::Help, "Print help"},
    OptionEntry{Option::Version, 'V', "version", "", ValueKind::Version, "Print version"},
};

// Takes what follows the last slash, so "/usr/bin/foo" gives "foo". No arguments, an empty args[0]
// or one that ends in a slash gives kCommandName. The result may view into args, so it must not
// outlive the argument text.
std::string_view program_name(std::span<const std::string_view> args) {
  if (args.empty() || args[0].empty()) return kCommandName;
  std::string_view name = args[0];
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.empty() ? kCommandName : name;
}

std::string option_name(const OptionEntry& entry) { return fmt::format("--{}", entry.long_name); }

// Matches the whole name only: "conf" does not find "config". The pointer leads into kOptions,
// which parse_cli relies on to compute the entry's index.
const OptionEntry* find_long(std::string_view name) {
  for (const OptionEntry& entry : kOptions)
    if (entry.long_name == name) return &entry;
  return nullptr;
}

// The test against 0 keeps entries without a short name from matching a dash followed by a NUL
// character.
const OptionEntry* find_short(char name) {
  for (const OptionEntry& entry : kOptions)
    if (entry.short_name != 0 && entry.short_name == name) return &entry;
  return nullptr;
}

// A value is never taken from an argument that looks like another option.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// Stores the value of a Path or Text option. Numbers and options without a value are handled in
// parse_cli before this call, so their cases lead to the assertion; they are listed so that the
// switch names each enumerator.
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
    case Option::IdleTxTimeout:
    case Option::ConnectionsPerIp:
    case Option::AllowDropDatabase:
    case Option::Help:
    case Option::Version:
      break;
  }
  VERIFY_NOT_REACHED();
}

// The message is prefixed with the fixed command name, while the usage and hint lines show the
// name the program was started by.
CliExit usage_error(std::string_view program, std::string_view message) {
  return CliExit{kExitUsage, "",
                 fmt::format("{}: {}\nUsage: {} [OPTIONS]\nTry '{} --help' for more information.\n",
                             kCommandName, message, program, program)};
}

}  // namespace

// Walks the arguments once, from left to right. Each round finds the entry, refuses a repeat,
// obtains the value if the kind needs one, then checks and stores it. With no arguments beyond the
// program name the result is an empty Cli.
std::expected<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  const std::string_view program = program_name(args);
  Cli cli;
  // One slot for each row of kOptions, indexed by the row's position and not by the Option value.
  std::array<bool, kOptions.size()> seen{};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const OptionEntry* entry = nullptr;
    std::optional<std::string_view> attached;
    // A bare "--" is too short for this branch. It falls to the short form, where '-' matches no
    // entry, and is reported as an unknown option.
    if (arg.size() > 2 && arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // Splits at the first "=", so "--auth=user:a=b" gives the name "auth" and the value
      // "user:a=b". "--listen=" attaches an empty value, which differs from attaching none.
      if (const size_t eq = name.find('='); eq != std::string_view::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      entry = find_long(name);
    } else if (arg.size() == 2 && arg.front() == '-') {
      entry = find_short(arg[1]);
    } else if (!looks_like_option(arg)) {
      // Plain words, the empty argument and a lone "-" end up here, as they are neither options
      // nor the value of one.
      return std::unexpected(
          usage_error(program, fmt::format("unexpected argument {}", core::format::debug_quoted(arg))));
    }
    // Also catches forms that no branch above looked up: "-cfile" begins with a dash but is not
    // two characters long, so entry is still null.
    if (entry == nullptr)
      return std::unexpected(
          usage_error(program, fmt::format("unknown option {}", core::format::debug_quoted(arg))));

    // Valid because both lookups return a pointer to an element of kOptions itself, not to a copy.
    const auto index = static_cast<size_t>(entry - kOptions.data());
    // Short and long forms share one entry, so "-c a --config b" is refused as a repeat.
    if (seen[index])
      return std::unexpected(
          usage_error(program, fmt::format("option '{}' given more than once", option_name(*entry))));
    seen[index] = true;

    switch (entry->kind) {
      case ValueKind::Help:
      case ValueKind::Version:
      case ValueKind::Flag:
        if (attached)
          return std::unexpected(
              usage_error(program, fmt::format("option '{}' takes no value", option_name(*entry))));
        // Returns at once, so later arguments are not examined, while an error in an earlier one
        // has already been reported instead.
        if (entry->kind == ValueKind::Help) return std::unexpected(CliExit{kExitOk, cli_help(program), ""});
        if (entry->kind == ValueKind::Version) return std::unexpected(CliExit{kExitOk, cli_version(), ""});
        cli.allow_drop_database = true;
        // Goes on with the next argument of the outer loop, past the value handling below.
        continue;
      case ValueKind::Path:
      case ValueKind::Text:
      case ValueKind::U64:
        break;
    }

    std::string_view value;
    if (attached) {
      // An attached value is not tested for a leading dash, so "--data=-x" passes where "--data
      // -x" is refused.
      value = *attached;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      // Advancing i consumes the value, which would otherwise be read as an argument of its own in
      // the next round.
      value = args[++i];
    } else {
      return std::unexpected(usage_error(
          program, fmt::format("option '{}' needs a value <{}>", option_name(*entry), entry->value_name)));
    }

    if (entry->kind == ValueKind::U64) {
      const auto number = parse_unsigned<uint64_t>(value);
      if (!number)
        return std::unexpected(usage_error(
            program,
            fmt::format("option '{}' needs an unsigned decimal integer, got {}: {}", option_name(*entry),
                        core::format::debug_quoted(value), number_error_text(number.error()))));
      // The last branch takes whichever U64 option is not named before it, today only
      // ConnectionsPerIp. Another U64 option needs its own branch, or its number would land in
      // connections_per_ip.
      if (entry->option == Option::QueryTimeout)
        cli.query_timeout = *number;
      else if (entry->option == Option::SlowQueryThreshold)
        cli.slow_query_threshold = *number;
      else if (entry->option == Option::IdleTxTimeout)
        cli.idle_tx_timeout = *number;
      else
        cli.connections_per_ip = *number;
      continue;
    }
    // Path values skip this check because a file name may hold arbitrary bytes.
    if (entry->kind == ValueKind::Text && !core::format::is_valid_utf8(value))
      return std::unexpected(usage_error(
          program, fmt::format("the value of option '{}' is not valid UTF-8", option_name(*entry))));
    store_text(cli, entry->option, std::string(value));
  }
  return cli;
}

// Builds the left column of all rows first, since its width must be known before the first row can
// be padded.
std::string cli_help(std::string_view program) {
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const OptionEntry& entry : kOptions) {
    // Four spaces are as wide as "-c, ", so the long names line up whether or not there is a short
    // one.
    std::string left = entry.short_name != 0 ? fmt::format("-{}, ", entry.short_name) : std::string("    ");
    left += option_name(entry);
    if (!entry.value_name.empty()) left += fmt::format(" <{}>", entry.value_name);
    rows.emplace_back(std::move(left), entry.help);
  }
  // The longest left part, "    --slow-query-threshold <SLOW_QUERY_THRESHOLD>", sets this to 49.
  // With two spaces before and two after the column, each help text begins after 53 characters.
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
