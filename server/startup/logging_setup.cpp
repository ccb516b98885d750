/*
 * Settles the log filter, colour and directory from command-line flags and environment variables;
 * a flag outranks its variable, but SKELVORN_LOG outranks the level flag. The choosing functions
 * only return values, and logging starts when init_logging installs a subscriber built from them.
 */
#include "server/startup/logging_setup.h"

#include <fmt/format.h>

#include <cstring>

#include "core/platform/syscalls.h"
#include "server/logging/log_targets.h"
#include "server/startup/settings.h"

namespace server::startup {

logging::Filter choose_log_filter(const config::Cli& cli, const config::Environment& env,
                                  core::util::FunctionRef<void(std::string_view)> diagnostic) {
  if (const auto directives = env.text("SKELVORN_LOG")) {
    // A value with a bad directive is dropped whole, without a call to diagnostic, and the level
    // text below decides instead.
    if (auto filter = logging::Filter::parse(*directives)) return std::move(*filter);
  }
  std::string level(kDefaultLogLevel);
  if (cli.log_level)
    level = *cli.log_level;
  else if (auto from_env = env.text("SKELVORN_LOG_LEVEL"))
    level = std::move(*from_env);
  return logging::Filter::parse_lenient(level, [&](std::string_view piece, std::string_view reason) {
    diagnostic(fmt::format("ignoring `{}`: {}", piece, reason));
  });
}

logging::FormatSettings log_format(const config::Environment& env) {
  const auto no_color = env.raw("NO_COLOR");
  // Only emptiness is tested, so NO_COLOR=0 also turns colour off.
  return logging::FormatSettings{.color = !no_color || no_color->empty()};
}

std::optional<std::string> log_dir(const config::Cli& cli, const config::Environment& env) {
  if (cli.log_dir) return cli.log_dir;
  return env.text("SKELVORN_LOG_DIR");
}

std::expected<void, std::string> make_log_directory(const std::string& dir) {
  // A failure comes back as a negated errno value, so the sign is flipped again for strerror.
  if (const int rc = core::platform::syscalls::make_directories(dir); rc < 0)
    return std::unexpected(fmt::format("Failed to create log directory `{}`: {}", dir, std::strerror(-rc)));
  return {};
}

void warn_log_directory_unused() {
  SKV_WARN(log_targets::kStartup, "--log-dir ignored (file logging requires native-alloc feature)");
}

void init_logging(logging::Filter filter, logging::FormatSettings format) {
  logging::install(std::make_unique<logging::Subscriber>(std::move(filter), format));
}

}  // namespace server::startup
