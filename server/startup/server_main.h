#pragma once

// The process: the data-parallel pool, the command line, logging, the
// runtime, then startup::run on it until it returns, and the exit status:
// 0 after a normal shutdown (or help and version), 1 when the server failed
// ("Error: " and the error's debug text on standard error) or the log
// directory cannot be created, 2 for a command-line error.

#include <span>
#include <string_view>

#include "server/bolt/listener/bolt_listener.h"
#include "server/config/environment.h"

namespace server::startup {

// Test knob: the Bolt idle timeout in milliseconds, so that tests of the
// running program take milliseconds instead of two minutes. Not a setting.
inline constexpr std::string_view kIdleTimeoutVariable = "SKELVORN_BOLT_IDLE_TIMEOUT_MS";

// Each connection's BoltSession, with the configuration's query limits.
[[nodiscard]] bolt::listener::SessionFactory bolt_sessions();

// args[0] names the program.
[[nodiscard]] int server_main(std::span<const std::string_view> args, const config::Environment& env);

}  // namespace server::startup
