#include "server/http/routes/console_asset.h"

#include "server/http/console_assets.h"

namespace server::http::routes {

boost::asio::awaitable<Response> console_asset(Request& request) {
  const ConsoleAnswer answer = console_answer(request.path());
  Response r;
  r.status = answer.status;
  r.headers.add("content-type", std::string(answer.content_type));
  if (answer.gzip) r.headers.add("content-encoding", "gzip");
  r.body = answer.body;
  co_return r;
}

}  // namespace server::http::routes
