/*
 * Reads the target of a statement out of a client's JSON and converts run times for the answer.
 * The database is settled before the parameters, so a request with both members wrong is refused
 * for its database.
 */
#include "server/http/routes/statement_run.h"

#include <algorithm>

#include "server/http/routes/json_values.h"
#include "server/registry/database_name.h"

namespace server::http::routes {

std::expected<StatementTarget, std::string> read_statement_target(
    const boost::json::value& request, const registry::DatabaseRegistry& registry) {
  StatementTarget target;
  // Null for anything but an object, which makes both members below count as absent.
  const boost::json::object* object = request.if_object();
  // Of another type, a member was meant but cannot be read: running on the
  // default database, or without the parameters, would answer another
  // question than the one asked.
  const boost::json::value* database = object ? object->if_contains("database") : nullptr;
  if (database && !database->is_string() && !database->is_null())
    return std::unexpected(std::string("'database' must be a string"));
  target.database = database && database->is_string()
                        ? server::registry::normalise_database_name(database->get_string())
                        : registry.default_name();
  const boost::json::value* parameters = object ? object->if_contains("parameters") : nullptr;
  if (parameters && !parameters->is_object() && !parameters->is_null())
    return std::unexpected(std::string("'parameters' must be an object"));
  if (parameters) {
    auto params = json_to_params(*parameters);
    if (!params) return std::unexpected(std::move(params).error());
    target.params = std::move(*params);
  }
  return target;
}

double elapsed_millis(std::chrono::nanoseconds elapsed) {
  // Whole seconds and the remainder are converted apart, so each fits a double exactly before they
  // are added. For 1,500,000,000 ns that is 1 + 0.5 = 1.5 s, returned as 1500.0. A negative
  // duration counts as 0.
  const int64_t ns = std::max<int64_t>(elapsed.count(), 0);
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return seconds * 1000.0;
}

}  // namespace server::http::routes
