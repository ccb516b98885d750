#include "server/http/routes/console_asset.h"

namespace server::http::routes {

namespace {

constexpr std::string_view kIndexPage =
    "<!doctype html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Skelvorn</title></head>\n"
    "<body><h1>Skelvorn</h1><p>The HTTP API is at <code>/api/</code>.</p></body></html>\n";

}  // namespace

boost::asio::awaitable<Response> console_asset(Request&) {
  Response r;
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.body = kIndexPage;
  co_return r;
}

}  // namespace server::http::routes
