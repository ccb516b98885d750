/*
 * Keeps routes in a tree of path segments and dispatches requests through it. route finds or
 * creates the nodes at registration; match searches the same tree without changing it. handle is
 * the entry for a request: it answers OPTIONS itself, otherwise runs the middleware with
 * route_request as `next`, then adds the CORS headers to the result. The methods take no lock, so
 * registration must be finished before requests are served concurrently.
 */
#include "server/http/router.h"

#include <algorithm>

#include "core/util/assert.h"

namespace server::http {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The segments of a path after its leading "/" ("/a/b/" is "a", "b", "").
std::vector<std::string_view> segments(std::string_view path) {
  // The result is never empty: "/" and "" both give one empty segment. The root path is therefore
  // a literal child named "" and not the root node, and "/a/" is a different route from "/a".
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_parameter(std::string_view segment) {
  // "{}" has no name inside and so counts as a literal.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

Response cors_preflight() {
  Response r;
  r.status = 200;
  r.headers.add("access-control-allow-origin", "*");
  r.headers.add("access-control-allow-methods", "GET,POST,PUT,DELETE");
  r.headers.add("access-control-allow-headers", "*");
  r.headers.add("vary", kVary);
  return r;
}

void add_cors_headers(Response& response) {
  response.headers.set("access-control-allow-origin", "*");
  // A handler's own vary (the console's accept-encoding) is kept.
  const auto own = response.headers.get("vary");
  // A handler's "accept-encoding" becomes "accept-encoding, origin, ...", so caches keep both
  // distinctions.
  response.headers.set("vary", own ? std::string(*own) + ", " + std::string(kVary) : std::string(kVary));
}

// These defaults make a router usable without set_fallback or set_middleware.
Router::Router() {
  fallback_ = [](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(404, "not found");
  };
  middleware_ = [](Request& request, const Handler& next) { return next(request); };
}

// The same pattern leads to the same MethodSet each time, so add, set_body_limit and
// set_head_from_get can be called for a path in any order.
Router::MethodSet& Router::route(std::string_view path) {
  Node* node = &root_;
  for (std::string_view segment : segments(path)) {
    if (is_parameter(segment)) {
      const std::string_view name = segment.substr(1, segment.size() - 2);
      if (!node->parameter) {
        node->parameter = std::make_unique<Node>();
        node->parameter->parameter_name = name;
      }
      // One name per place: two spellings would make one of them unreachable.
      VERIFY(node->parameter->parameter_name == name);
      node = node->parameter.get();
    } else {
      auto it = node->literals.find(segment);
      if (it == node->literals.end())
        it = node->literals.emplace(std::string(segment), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // Only the last node of a pattern gets a method set; a node without one is a mere step, which
  // match does not accept as an end.
  if (!node->methods) node->methods = std::make_unique<MethodSet>();
  return *node->methods;
}

void Router::add(std::string_view method, std::string_view path, Handler handler) {
  MethodSet& set = route(path);
  // route_request takes the first handler of a method, so a second one for the same path would
  // never run.
  for (const auto& [m, h] : set.handlers) VERIFY(m != method);
  set.handlers.emplace_back(std::string(method), std::move(handler));
}

std::vector<Router::Route> Router::routes() const {
  std::vector<Route> out;
  struct Place {
    const Node* node;
    std::string path;
  };
  std::vector<Place> todo{{&root_, ""}};
  while (!todo.empty()) {
    const Place place = std::move(todo.back());
    todo.pop_back();
    if (place.node->methods)
      for (const auto& [method, handler] : place.node->methods->handlers)
        out.push_back({method, place.path.empty() ? "/" : place.path});
    if (place.node->parameter)
      todo.push_back(
          {place.node->parameter.get(), place.path + "/{" + place.node->parameter->parameter_name + "}"});
    for (const auto& [segment, child] : place.node->literals)
      todo.push_back({child.get(), place.path + "/" + segment});
  }
  // The walk yields paths in no useful order. A stable sort orders them and keeps a path's methods
  // as they were added.
  std::ranges::stable_sort(out, {}, &Route::path);
  return out;
}

void Router::set_body_limit(std::string_view path, std::optional<uint64_t> limit) {
  route(path).body_limit = limit;
}

void Router::set_head_from_get(std::string_view path, bool head) { route(path).head_from_get = head; }

void Router::set_fallback(Handler handler) { fallback_ = std::move(handler); }

void Router::set_middleware(Middleware middleware) { middleware_ = std::move(middleware); }

// With the routes "/db/list" and "/db/{name}/x", the path "/db/list/x" first enters the literal
// "list", finds no "x" below it and pops that frame. The "db" frame then tries its parameter
// child, which leads to the route with name = "list".
const Router::MethodSet* Router::match(std::string_view path,
                                       std::vector<std::pair<std::string, std::string>>& params) const {
  const std::vector<std::string_view> parts = segments(path);
  // Depth first, the literal child before the parameter child, back up when
  // a branch ends without a route. The stack is no deeper than the routes.
  struct Frame {
    const Node* node;
    size_t depth;  // segments consumed to reach the node
    int next = 0;  // 0: try the literal child, 1: the parameter child, 2: done
  };
  std::vector<Frame> stack{{&root_, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.depth == parts.size()) {
      // Parameters are gathered only on success, from the frames still on the stack, so abandoned
      // branches leave none. `depth` counts consumed segments, which puts a frame's own segment at
      // depth - 1.
      if (frame.node->methods) {
        // A frame reached through a parameter holds its node's value.
        for (size_t i = 1; i < stack.size(); ++i)
          if (stack[i - 1].node->parameter.get() == stack[i].node)
            params.emplace_back(stack[i].node->parameter_name, std::string(parts[stack[i].depth - 1]));
        return frame.node->methods.get();
      }
      stack.pop_back();
      continue;
    }
    const std::string_view part = parts[frame.depth];
    const size_t depth = frame.depth + 1;
    if (frame.next == 0) {
      // `next` is advanced before the push, since push_back can reallocate the stack and leave
      // `frame` dangling.
      frame.next = 1;
      if (auto it = frame.node->literals.find(part); it != frame.node->literals.end())
        stack.push_back(Frame{it->second.get(), depth});
      continue;
    }
    if (frame.next == 1) {
      frame.next = 2;
      // An empty segment never fills a parameter: "/db/" does not match "/db/{name}".
      if (frame.node->parameter && !part.empty()) stack.push_back(Frame{frame.node->parameter.get(), depth});
      continue;
    }
    stack.pop_back();
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::route_request(Request& request) const {
  const MethodSet* set = match(request.path(), request.params);
  if (!set) co_return co_await fallback_(request);
  const auto handler_of = [set](std::string_view wanted) -> const Handler* {
    for (const auto& [method, handler] : set->handlers)
      if (method == wanted) return &handler;
    return nullptr;
  };
  const Handler* handler = handler_of(request.method);
  // HEAD is GET without the body, which the transport leaves out.
  const bool head_from_get = set->head_from_get && handler_of("HEAD") == nullptr;
  // A HEAD handler registered for the path takes precedence, as head_from_get is false then.
  if (handler == nullptr && head_from_get && request.method == "HEAD") handler = handler_of("GET");
  if (handler != nullptr) {
    // Has to be set before the handler runs, because reading the body whole applies it.
    request.body_limit = set->body_limit;
    co_return co_await (*handler)(request);
  }
  std::string allow;
  // Methods appear in the order they were added: GET and POST with head_from_get give
  // "GET,HEAD,POST". With a HEAD handler of its own, HEAD is listed just once.
  for (const auto& [method, ignored] : set->handlers) {
    if (!allow.empty()) allow += ',';
    allow += method;
    if (method == "GET" && head_from_get) allow += ",HEAD";
  }
  // match has already filled these in, but no handler of the route serves this request.
  request.params.clear();
  Response r = Response::text(405, "method not allowed");
  r.headers.add("allow", allow);
  co_return r;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  // Comes before the middleware because browsers send preflights without credentials, so a key
  // check there would refuse them.
  if (request.method == "OPTIONS") co_return cors_preflight();
  // `next` lives in this coroutine's frame, so the reference given to the middleware holds until
  // its answer is awaited.
  const Handler next = [this](Request& r) { return route_request(r); };
  Response response = co_await middleware_(request, next);
  // Answers the middleware gives without calling `next` get the headers too, so a page of another
  // origin can read a refusal.
  add_cors_headers(response);
  co_return response;
}

}  // namespace server::http
