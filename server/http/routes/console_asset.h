#pragma once

// The fallback for every path without a route. Under /api/ it is an
// unknown API route: 404 {"error": "not found"} (the console page would
// read as a success to an API client). Elsewhere GET and HEAD get the
// browser console's files built into the program (console_assets.h), the
// index page for every path that names none; other methods 405 with
// allow "GET,HEAD". A file stored compressed is sent compressed only to a
// client whose Accept-Encoding takes gzip, else decompressed; either way
// with vary: accept-encoding. No caching headers.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> console_asset(Request& request);

// The console's file for `path` (console_answer), in the encoding the
// request accepts: for the fallback and for pages of the console's files
// served on a route of their own (/api/docs).
[[nodiscard]] Response console_file(const Request& request, std::string_view path);

// The bytes a compressed console file holds (`stored`, a view of the
// table's bytes), inflated once for the program's whole run: clients that
// do not take gzip cost a copy each, not an inflate on the I/O thread.
// None when they do not inflate.
[[nodiscard]] std::optional<std::string_view> plain_console_bytes(std::string_view stored);

// Whether an Accept-Encoding value takes gzip: "gzip" (or "x-gzip"), else
// "*", with a q above 0; no header takes nothing but the identity.
[[nodiscard]] bool accepts_gzip(std::optional<std::string_view> accept_encoding);

}  // namespace server::http::routes
