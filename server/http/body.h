#pragma once

// Request bodies read whole, with the request layer's own refusals: plain
// text answers given before a handler looks at the body.
//
//   413 "Failed to buffer the request body: length limit exceeded"
//       a body longer than the route's limit (Request::body_limit), decided
//       from the declared length before anything is read when the client
//       declared one
//   400 "Failed to buffer the request body: {reason}"  the body could not be read
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: {reason}"
//   422 "Failed to deserialize the JSON body into the target type: {reason}"

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "server/http/message.h"

namespace server::http {

// The whole body, or the refusal to send.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& request);

// Whether the content type names JSON: "application/json" or
// "application/<anything>+json", parameters and letter case aside.
[[nodiscard]] bool is_json_content_type(std::string_view content_type);

// The body as one JSON value (json_parse.h), or the refusal to send: the
// content type is checked first, then the body read, then parsed.
[[nodiscard]] boost::asio::awaitable<std::expected<boost::json::value, Response>> read_json_body(
    Request& request);

// The text of a JSON body, or the refusal to send: read_json_body without
// the parse, for a handler whose body may be too large to parse on an I/O
// thread. It parses the text on the blocking pool and answers
// parse_refusal when that fails.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, Response>> read_json_text(Request& request);

// The 400 answer of a body that is not JSON; `reason` is parse_json's.
[[nodiscard]] Response parse_refusal(std::string_view reason);

// The 422 answer of a JSON body that does not fit the handler's request.
[[nodiscard]] Response deserialize_refusal(std::string_view reason);

}  // namespace server::http
