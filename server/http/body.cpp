#include "server/http/body.h"

#include <fmt/format.h>

#include <array>

#include "server/http/json_parse.h"

namespace server::http {

namespace {

constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

Response too_long() { return Response::text(413, fmt::format("{}length limit exceeded", kBufferPrefix)); }

}  // namespace

boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& request) {
  const std::optional<uint64_t> limit = request.body_limit;
  RequestBody& body = request.body();
  if (limit && body.declared_length() && *body.declared_length() > *limit)
    co_return std::unexpected(too_long());
  std::string out;
  if (body.declared_length())
    out.reserve(static_cast<size_t>(std::min<uint64_t>(*body.declared_length(), 1 << 20)));
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await body.read_some(buffer);
    if (!n) co_return std::unexpected(Response::text(400, fmt::format("{}{}", kBufferPrefix, n.error())));
    if (*n == 0) break;
    if (limit && out.size() + *n > *limit) co_return std::unexpected(too_long());
    out.append(buffer.data(), *n);
  }
  co_return out;
}

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const std::string m = lower_ascii(media);
  if (m == "application/json") return true;
  constexpr std::string_view kApplication = "application/";
  constexpr std::string_view kSuffix = "+json";
  return m.size() > kApplication.size() + kSuffix.size() && m.starts_with(kApplication) &&
         m.ends_with(kSuffix) && m.find('/', kApplication.size()) == std::string::npos;
}

boost::asio::awaitable<std::expected<boost::json::value, Response>> read_json_body(Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type))
    co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  auto text = co_await read_body(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto value = parse_json(*text);
  if (!value)
    co_return std::unexpected(
        Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", value.error())));
  co_return std::move(*value);
}

Response deserialize_refusal(std::string_view reason) {
  return Response::text(422,
                        fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

}  // namespace server::http
