/*
 * Answers the three probes, readiness with a fixed body and the other two by a job on the blocking
 * pool. Such a job takes the host's figures first and hands them to a text builder, which gathers
 * one vector of figures per database from the registry and writes the per-database parts from it.
 * Because the builders take the host's figures as an argument, their text can be produced without
 * asking the platform. A database whose counts could not be read stays in the vector without them,
 * and each builder decides what to show for it.
 */
#include "server/http/routes/health.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/format/json_writer.h"
#include "core/format/utf8.h"
#include "core/memory_accounting.h"
#include "core/platform/clock.h"
#include "core/platform/syscalls.h"
#include "server/config/cli.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

// The zero defaults are what health_text shows when counts are missing. append_database_family
// picks a member through a pointer to member, so both must stay of the same type.
struct Counts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// The counts under one short read transaction; none when every reader slot
// is taken.
std::optional<Counts> counts(registry::DatabaseEntry& entry) {
  auto tx = entry.tx_manager->begin_read();
  if (!tx) return std::nullopt;
  return Counts{tx->node_count(), tx->edge_count()};
}

// Opens no read transaction here, so a database whose reader slots are all taken still shows its
// memory.
uint64_t memory_estimate(const registry::DatabaseEntry& entry) {
  return entry.tx_manager->committed_memory_estimate();
}

HostFigures host_figures(const AppState& state) {
  HostFigures figures;
  const uint64_t now = core::platform::clock::monotonic_nanos();
  // The comparison guards an unsigned subtraction: a clock not past the start gives 0 instead of
  // wrapping to a huge uptime. Whole seconds only, so 1'999'999'999 ns count as 1.
  figures.uptime_secs = now > state.started_at_nanos ? (now - state.started_at_nanos) / 1'000'000'000 : 0;
  // Measured on every scrape: a sample kept between scrapes would be as
  // old as the scrapes are far apart.
  figures.memory_in_use = core::measure_memory_in_use();
  if (const auto& dir = state.registry->data_dir()) {
    core::platform::syscalls::FsSpace space;
    if (core::platform::syscalls::fs_space(*dir, space) == 0 && space.total > 0)
      figures.disk = HostFigures::Disk{.free_bytes = space.free, .total_bytes = space.total};
  }
  return figures;
}

// What every database shows, read once per request: the registry's listing
// and one read transaction per database, so a database's node and edge
// counts come from the same snapshot.
struct DatabaseFigures {
  std::string name;
  bool is_default = false;
  std::optional<Counts> counts;  // none when every reader slot is taken
  uint64_t memory_bytes = 0;
};

std::vector<DatabaseFigures> database_figures(const AppState& state) {
  std::vector<DatabaseFigures> out;
  for (const registry::DatabaseSummary& summary : state.registry->summaries()) {
    // Listing and lookup are separate registry calls, so the database may be gone by now. The
    // shared pointer keeps the entry alive while its counts are read, even if it is dropped in
    // between.
    const std::shared_ptr<registry::DatabaseEntry> entry = state.registry->get(summary.name);
    if (!entry)
      out.push_back({summary.name, summary.is_default, std::nullopt, 0});  // dropped meanwhile
    else
      out.push_back({summary.name, summary.is_default, counts(*entry), memory_estimate(*entry)});
  }
  return out;
}

// One gauge family of a count per database.
void append_database_family(std::string& out, const std::vector<DatabaseFigures>& databases,
                            std::string_view name, std::string_view help, uint64_t Counts::*count) {
  // Written even when no database has a sample. With the count 12 for a database "main", the loop
  // adds the line skelvorn_nodes{db="main"} 12.
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  for (const DatabaseFigures& db : databases) {
    if (!db.counts) continue;
    out += name;
    out += "{db=\"";
    append_label_value(out, db.name);
    // The doubled brace is fmt's escape for a single one; the opening brace above is appended
    // without fmt and so stands alone.
    fmt::format_to(std::back_inserter(out), "\"}} {}\n", (*db.counts).*count);
  }
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
  size_t at = 0;
  while (at < value.size()) {
    const auto c = static_cast<unsigned char>(value[at]);
    if (c >= 0x80) {
      // The helper gets the whole rest of the value, since a sequence may span several bytes, and
      // returns how many it used up; the step by one below must then be skipped.
      at += core::format::append_utf8_or_replacement(out, value.substr(at));
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
    ++at;
  }
}

// The keys are written in byte order by hand, so a new one has to be put in at its sorted place.
std::string health_text(const AppState& state, const HostFigures& figures) {
  const std::vector<DatabaseFigures> databases = database_figures(state);
  uint64_t memory = 0;
  for (const DatabaseFigures& db : databases) memory += db.memory_bytes;  // wraps

  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("allow_drop_database");
  w.boolean(state.allow_drop_database);
  w.key("auth_required");
  // Only whether a key is set is told, not the key.
  w.boolean(state.api_key.has_value());
  w.key("databases");
  w.begin_array();
  for (const DatabaseFigures& db : databases) {
    const Counts c = db.counts.value_or(Counts{});
    w.begin_object();
    w.key("default");
    w.boolean(db.is_default);
    w.key("edges");
    w.unsigned_integer(c.edges);
    w.key("memory_bytes");
    w.unsigned_integer(db.memory_bytes);
    w.key("name");
    w.string(db.name);
    w.key("nodes");
    w.unsigned_integer(c.nodes);
    w.end_object();
  }
  w.end_array();
  w.key("disk");
  if (figures.disk) {
    w.begin_object();
    w.key("free_bytes");
    w.unsigned_integer(figures.disk->free_bytes);
    w.key("total_bytes");
    w.unsigned_integer(figures.disk->total_bytes);
    w.end_object();
  } else {
    w.null();
  }
  w.key("memory_bytes");
  w.unsigned_integer(memory);
  w.key("status");
  w.string("ok");
  w.key("uptime_secs");
  w.unsigned_integer(figures.uptime_secs);
  w.key("version");
  w.string(config::kServerVersion);
  w.end_object();
  return out;
}

// The memory figure here is the whole process's, while memory_bytes in health_text sums the
// databases' estimates; the two need not agree.
std::string metrics_text(const AppState& state, const HostFigures& figures) {
  std::string out;
  fmt::format_to(std::back_inserter(out),
                 "# HELP skelvorn_memory_bytes Current allocated memory in bytes.\n"
                 "# TYPE skelvorn_memory_bytes gauge\n"
                 "skelvorn_memory_bytes {}\n"
                 "# HELP skelvorn_uptime_seconds Server uptime in seconds.\n"
                 "# TYPE skelvorn_uptime_seconds gauge\n"
                 "skelvorn_uptime_seconds {}\n",
                 figures.memory_in_use, figures.uptime_secs);
  // Read once for both families, so a database's nodes and edges belong together and it is present
  // in both or absent from both.
  const std::vector<DatabaseFigures> databases = database_figures(state);
  append_database_family(out, databases, "skelvorn_nodes", "Total number of nodes.", &Counts::nodes);
  append_database_family(out, databases, "skelvorn_edges", "Total number of edges.", &Counts::edges);
  return out;
}

// Answers without the blocking pool, so a full pool does not delay it.
boost::asio::awaitable<Response> ready(Request&) { co_return Response::json(200, R"j({"status":"ready"})j"); }

boost::asio::awaitable<Response> health(const AppState& state, Request&) {
  // Holds the state by reference: the state must outlive the job, which the coroutine awaits
  // before it ends.
  auto work = [&state] { return Response::json(200, health_text(state, host_figures(state))); };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

boost::asio::awaitable<Response> metrics(const AppState& state, Request&) {
  auto work = [&state] {
    Response r = Response::text(200, metrics_text(state, host_figures(state)));
    r.headers.set("content-type", kMetricsContentType);
    return r;
  };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

}  // namespace server::http::routes
