#include "server/http/routes/api_docs.h"

namespace server::http::routes {

namespace {

constexpr std::string_view kPage =
    "<!doctype html>\n"
    "<html>\n"
    "<head>\n"
    "<title>Skelvorn API Reference</title>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "</head>\n"
    "<body>\n"
    "<script id=\"api-reference\" data-url=\"/api/openapi.json\"></script>\n"
    "<script src=\"https://cdn.jsdelivr.net/npm/@scalar/api-reference\"></script>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

boost::asio::awaitable<Response> api_docs_page(Request&) {
  Response r;
  r.headers.add("content-type", "text/html; charset=utf-8");
  r.body = kPage;
  co_return r;
}

boost::asio::awaitable<Response> api_index_redirect(Request&) {
  Response r;
  r.status = 308;
  r.headers.add("location", "/api/docs");
  co_return r;
}

}  // namespace server::http::routes
