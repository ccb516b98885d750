#include "server/http/routes/api_docs.h"

#include "server/http/console_assets.h"

namespace server::http::routes {

boost::asio::awaitable<Response> api_docs_page(Request&) {
  const ConsoleAnswer answer = console_answer("/api-docs.html");
  Response r;
  r.status = answer.status;
  r.headers.add("content-type", std::string(answer.content_type));
  if (answer.gzip) r.headers.add("content-encoding", "gzip");
  r.body = answer.body;
  co_return r;
}

boost::asio::awaitable<Response> api_index_redirect(Request&) {
  Response r;
  r.status = 308;
  r.headers.add("location", "/api/docs");
  co_return r;
}

}  // namespace server::http::routes
