#pragma once

// Router: handlers by method and path, the pipeline every request passes
// (outermost first):
//
//   1. CORS: every OPTIONS request is a preflight answered here (200, empty,
//      allowing any origin, GET/POST/PUT/DELETE and any header) whatever
//      its path; every other answer gets access-control-allow-origin and
//      vary.
//   2. the middleware (the API key), which passes the request on or answers;
//   3. the path: segment by segment, a literal segment before a parameter
//      ({name} matches one whole, non-empty segment), the literal tried
//      first and the parameter when the rest does not match below it; a
//      path without a route goes to the fallback, whatever its method;
//   4. the method within the path's set: HEAD, where the set has GET and
//      no HEAD of its own, runs the GET handler (the transport sends its
//      head alone, with the length the body would have where it is known);
//      any other is answered 405 with an `allow` header listing the set
//      (HEAD after GET);
//   5. the path's body limit (Request::body_limit), then the handler.
//
// Built once at start-up, then shared read-only by every connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace server::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Given the request and the rest of the pipeline, answers or calls `next`.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// The default limit of a body read whole.
inline constexpr uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

class Router final : public Service {
 public:
  Router();

  // Registers `handler` for `method` on the path template `path` ("/api/
  // files/{name}"). Registering a method twice on one path is a programming
  // error that stops the program.
  void add(std::string_view method, std::string_view path, Handler handler);
  // The body limit of every method of `path` (registered first); none
  // switches it off.
  void set_body_limit(std::string_view path, std::optional<uint64_t> limit);
  // Whether HEAD on `path` (registered first) is answered by its GET
  // handler, as it is unless switched off here (a route that cannot
  // answer without its body's effects, such as an upgrade).
  void set_head_from_get(std::string_view path, bool head);
  // The handler of every path without a route.
  void set_fallback(Handler handler);
  void set_middleware(Middleware middleware);

  [[nodiscard]] boost::asio::awaitable<Response> handle(Request& request) const override;

  struct Route {
    std::string method;
    std::string path;  // the template as registered ("/api/files/{name}")
    friend bool operator==(const Route&, const Route&) = default;
  };
  // Every method registered on every path, by path (byte order) and then in
  // registration order; the fallback is not a route.
  [[nodiscard]] std::vector<Route> routes() const;

 private:
  struct MethodSet {
    std::vector<std::pair<std::string, Handler>> handlers;  // in registration order
    std::optional<uint64_t> body_limit = kDefaultBodyLimit;
    bool head_from_get = true;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> parameter;
    std::string parameter_name;
    std::unique_ptr<MethodSet> methods;  // a route ends here
  };

  [[nodiscard]] MethodSet& route(std::string_view path);
  // The route of `path`, with its parameters appended to `params`.
  [[nodiscard]] const MethodSet* match(std::string_view path,
                                       std::vector<std::pair<std::string, std::string>>& params) const;
  [[nodiscard]] boost::asio::awaitable<Response> route_request(Request& request) const;

  Node root_;
  Handler fallback_;
  Middleware middleware_;
};

// The preflight answer of the CORS layer and the headers it adds to others.
[[nodiscard]] Response cors_preflight();
void add_cors_headers(Response& response);

}  // namespace server::http
