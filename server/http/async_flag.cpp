/*
 * Reads one boolean out of a request's query string, refusing malformed input with a 400 response.
 */
#include "server/http/async_flag.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include <boost/url/parse_query.hpp>

namespace server::http {

std::expected<bool, Response> parse_async_flag(const Request& request) {
  const auto refuse = [](std::string_view reason) {
    return std::unexpected(
        Response::text(400, fmt::format("Failed to deserialize query string: {}", reason)));
  };
  const std::optional<std::string_view> query = request.query();
  if (!query) return false;
  auto params = boost::urls::parse_query(*query);
  // A query string that does not parse is refused even if it never mentions the flag.
  if (!params) return refuse(params.error().message());
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::optional<bool> flag;
  for (const auto& p : *params) {
    if (p.key.decode(opts) != "async") continue;
    // A repeat is refused even when both values agree.
    if (flag) return refuse("duplicate field `async`");
    // A bare "async" without "=" becomes empty text and is refused below.
    const std::string value = p.has_value ? p.value.decode(opts) : std::string();
    if (value != "true" && value != "false") return refuse("provided string was not `true` or `false`");
    flag = value == "true";
  }
  return flag.value_or(false);
}

}  // namespace server::http
