/*
 * Runs a semicolon-separated script against one database, a statement at a time, and tallies the
 * outcome. The import loop pulls each statement from the unread rest of the script, runs it
 * through the shared statement runner, then either adds its counters to the totals or records its
 * failure. Statements stay slices of the script text, which must therefore outlive the loop; only
 * the excerpts kept for errors are copied.
 */
#include "server/import/cypher_import.h"

#include <chrono>

#include "core/platform/clock.h"
#include "core/unicode/properties.h"
#include "core/util/try.h"
#include "server/lib/query_timing.h"
#include "server/statement/run.h"

namespace server::import {

namespace json = boost::json;

namespace {

void add_data_counts(cypher::executor::QueryStats& sum, const cypher::executor::QueryStats& add) {
  sum.nodes_created += add.nodes_created;
  sum.nodes_deleted += add.nodes_deleted;
  sum.relationships_created += add.relationships_created;
  sum.relationships_deleted += add.relationships_deleted;
  sum.properties_set += add.properties_set;
  sum.labels_added += add.labels_added;
  sum.labels_removed += add.labels_removed;
}

// Runs one statement in its own transaction under the query timeout, as
// every statement run at once runs (statement/run.h); the error's display
// text when it failed.
std::expected<cypher::executor::QueryResult, std::string> run_one(
    registry::DatabaseEntry& entry, std::string_view name, std::string_view statement,
    std::optional<std::chrono::milliseconds> timeout) {
  // The empty braces pass no parameters. A run can fail in two ways, a refusal or an error in its
  // outcome, and the refusal is tested first; both become plain text so the caller has one failure
  // path.
  statement::StatementRun run = statement::run_statement(entry, name, statement, {}, timeout);
  if (run.refusal != statement::StatementRun::Refusal::None)
    return std::unexpected(std::move(run.refusal_message));
  if (!run.outcome) return std::unexpected(run.outcome.error().message());
  return std::move(run.outcome->result);
}

}  // namespace

std::optional<std::string_view> next_statement(std::string_view& rest) {
  while (!rest.empty()) {
    const size_t end = rest.find(';');
    const std::string_view piece = rest.substr(0, end);
    // Moving `rest` before the blank test guarantees progress: "A; ;B" yields "A", then skips the
    // blank piece and yields "B". A last piece without a semicolon empties `rest`, which ends the
    // loop on the next call.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view statement = core::unicode::trim_white_space(piece);
    if (!statement.empty()) return statement;
  }
  return std::nullopt;
}

std::expected<CypherImportResult, Refusal> import_cypher(const registry::DatabaseRegistry& registry,
                                                         const json::value& body,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         std::optional<std::string_view> script_apart) {
  const json::value* script = member(body, "cypher");
  if (!script || !script->is_string()) return std::unexpected(Refusal{400, "missing 'cypher' field"});
  const std::shared_ptr<registry::DatabaseEntry> entry = TRY(resolve_database(registry, body));
  const std::string name = database_name(registry, body);

  const uint64_t start = core::platform::clock::monotonic_nanos();
  CypherImportResult result;
  std::string_view rest = script_apart.value_or(std::string_view(script->get_string()));
  while (const std::optional<std::string_view> statement = next_statement(rest)) {
    // Counted before the run, so failures are included; each statement then lands in exactly one
    // of the three branches below.
    ++result.total_statements;
    auto outcome = run_one(*entry, name, *statement, timeout);
    if (outcome) {
      ++result.executed;
      add_data_counts(result.stats, outcome->stats);
    } else if (result.errors.size() < kMaxStatementErrors) {
      // The cut respects character boundaries, so a multibyte character straddling the limit is
      // not split in the reported text.
      result.errors.push_back({std::string(lib::cut_at_char_boundary(*statement, kStatementExcerptBytes)),
                               std::move(outcome.error())});
    } else {
      ++result.errors_omitted;
    }
  }
  const uint64_t end = core::platform::clock::monotonic_nanos();
  // The difference is unsigned, so the test keeps it from wrapping to a huge value; 2,500,000 ns
  // gives 2.5 ms.
  result.time_ms = static_cast<double>(end > start ? end - start : 0) / 1e6;
  return result;
}

}  // namespace server::import
