#pragma once

// What the HTTP/1 and HTTP/2 connections share.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http {

// The current time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string http_date_now();

// The service's answer to the request; an exception that escapes it (a bug)
// is logged and answered 500.
[[nodiscard]] boost::asio::awaitable<Response> call_service(const Service& service, Request& request);

}  // namespace server::http
