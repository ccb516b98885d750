#pragma once

// How the process's log is set up, before anything else logs: the filter
// comes from the command line and the environment only (the configuration
// file is read later and its log_level changes nothing).
//
//   1. SKELVORN_LOG, when it is set, valid UTF-8 and every directive of it
//      parses (logging/filter.h), is the whole filter; empty, it lets no
//      event through.
//   2. Otherwise the level text: --log-level, else SKELVORN_LOG_LEVEL (when
//      valid UTF-8), else "info". Its directives are taken leniently: each
//      one that does not parse is reported on standard error as
//      "ignoring `{}`: {}" and dropped; when none remains, only errors are
//      logged.
//
// Lines are coloured unless NO_COLOR holds a non-empty value.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/function_ref.h"
#include "server/config/cli.h"
#include "server/config/environment.h"
#include "server/logging/log.h"

namespace server::startup {

// The filter, as above; `diagnostic` receives each "ignoring ..." line
// (without a newline).
[[nodiscard]] logging::Filter choose_log_filter(const config::Cli& cli, const config::Environment& env,
                                                core::util::FunctionRef<void(std::string_view)> diagnostic);

// Colour on unless NO_COLOR is set to a non-empty value.
[[nodiscard]] logging::FormatSettings log_format(const config::Environment& env);

// The log directory: --log-dir, else SKELVORN_LOG_DIR (when valid UTF-8),
// else none. The file's log_dir is made by the start once it has read the
// file (run.cpp).
[[nodiscard]] std::optional<std::string> log_dir(const config::Cli& cli, const config::Environment& env);

// Makes a log directory with its parents; "Failed to create log directory
// `{dir}`: {the system's reason}" when it cannot.
[[nodiscard]] std::expected<void, std::string> make_log_directory(const std::string& dir);
// The WARN line that no log file goes to the log directory: the log goes to
// standard output.
void warn_log_directory_unused();

// Installs the process's subscriber: lines to standard output from now on.
// Call once; a second call stops the process ("Unable to install global
// subscriber").
void init_logging(logging::Filter filter, logging::FormatSettings format);

}  // namespace server::startup
