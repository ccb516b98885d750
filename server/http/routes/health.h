#pragma once

// The public probes: GET /api/ready, GET /api/health and GET /metrics. None
// needs the API key, reads a body or fails: a database that goes away or
// whose reader slots are all taken meanwhile is absorbed (see each).
//
// The registry's locks are held only inside its calls, and at most one read
// transaction is open at a time, briefly. The answers are built on the
// blocking pool (a read transaction may wait for the writer to finish
// applying a change).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

// The content type of the metrics text (exposition format 0.0.4).
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// 200 {"status":"ready"}, whatever the state.
[[nodiscard]] boost::asio::awaitable<Response> ready(Request& request);
[[nodiscard]] boost::asio::awaitable<Response> health(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> metrics(const AppState& state, Request& request);

// The figures that come from outside the registry, taken by the handlers
// from the platform; tests give their own.
struct HostFigures {
  uint64_t uptime_secs = 0;
  // Memory in use by the server (resident set size hosted).
  uint64_t memory_in_use = 0;
  // The data directory's file system; none without a data directory, when
  // it cannot be read or its size is 0.
  struct Disk {
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
  };
  std::optional<Disk> disk;
};

// The health answer: {"allow_drop_database", "auth_required", "databases"
// (one {"default", "edges", "memory_bytes", "name", "nodes"} per database,
// by name), "disk", "memory_bytes" (the databases' estimates summed),
// "status":"ok", "uptime_secs", "version" (config::kServerVersion)}. A database that is gone between
// the listing and its lookup is listed with zeros; one whose reader slots
// are all taken with zero counts and its memory estimate.
[[nodiscard]] std::string health_text(const AppState& state, const HostFigures& figures);

// The metrics text: skelvorn_memory_bytes, skelvorn_uptime_seconds, then
// skelvorn_nodes and skelvorn_edges with one sample per database (label
// db, by name), each family under its HELP and TYPE lines. A database that
// is gone or whose reader slots are all taken has no sample.
[[nodiscard]] std::string metrics_text(const AppState& state, const HostFigures& figures);

// A label value as the exposition format writes it between its quotes:
// backslash, double quote and line feed escaped, a byte that is not UTF-8
// as U+FFFD.
void append_label_value(std::string& out, std::string_view value);

}  // namespace server::http::routes
