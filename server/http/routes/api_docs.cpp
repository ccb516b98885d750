/*
 * Answers the two documentation routes without state: one through console_file under a fixed path,
 * the other as a bodiless redirect.
 */
#include "server/http/routes/api_docs.h"

#include "server/http/routes/console_asset.h"

namespace server::http::routes {

boost::asio::awaitable<Response> api_docs_page(Request& request) {
  co_return console_file(request, "/api-docs.html");
}

boost::asio::awaitable<Response> api_index_redirect(Request&) {
  Response r;
  r.status = 308;
  r.headers.add("location", "/api/docs");
  co_return r;
}

}  // namespace server::http::routes
