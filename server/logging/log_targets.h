#pragma once

// The targets of the server's log statements: the module paths that
// SKELVORN_LOG filters by. Files name one of these instead of a constant of
// their own, which two files compiled in one unit would define twice.

#include <string_view>

namespace server::log_targets {

inline constexpr std::string_view kServer = "skelvorn_server::server";
inline constexpr std::string_view kStartup = "skelvorn_server::startup";
inline constexpr std::string_view kRegistry = "skelvorn_server::registry";
inline constexpr std::string_view kAuth = "skelvorn_server::auth";
inline constexpr std::string_view kHttp = "skelvorn_server::http";
inline constexpr std::string_view kRoutes = "skelvorn_server::http::routes";
inline constexpr std::string_view kConnection = "skelvorn_server::connection";

}  // namespace server::log_targets
