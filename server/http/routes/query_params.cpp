/*
 * Picks the database name out of a request's query string, parsing the whole string before looking
 * at single parameters.
 */
#include "server/http/routes/query_params.h"

#include <fmt/format.h>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

#include "server/registry/database_name.h"

namespace server::http::routes {

std::expected<std::optional<std::string>, Response> database_param(const Request& request) {
  const std::optional<std::string_view> query = request.query();
  if (!query) return std::nullopt;
  auto params = boost::urls::parse_query(*query);
  // A bad escape in another parameter, as in "x=%zz&database=a", also ends here.
  if (!params)
    return std::unexpected(
        Response::text(400, fmt::format("Failed to deserialize query string: {}", params.error().message())));
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  for (const auto& p : *params) {
    // Keys are compared decoded, so "data%62ase=a" matches; "database=" is normalised, a bare
    // "database" is not.
    if (p.key.decode(opts) == "database")
      return p.has_value ? registry::normalise_database_name(p.value.decode(opts)) : std::string();
  }
  return std::nullopt;
}

}  // namespace server::http::routes
