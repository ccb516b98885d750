/*
 * Decides by path and key whether a request reaches the next handler. require_api_key passes open
 * paths on, takes the one key presented_api_key finds and checks it with keys_equal. It then calls
 * `next` or answers 401, first waiting as long as `paces` asks after a wrong key. Successes and
 * failures are reported to `paces` under the client's address.
 */
#include "server/http/require_api_key.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::http {

namespace {

constexpr std::array<std::string_view, 7> kPublicPaths = {
    "/metrics",      "/api/docs",        "/api/ready",        "/api/health",
    "/api/feedback", "/api/share-query", "/api/openapi.json",
};

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

bool is_protected_path(std::string_view path) {
  // Must come before the prefix test, which would protect the listed "/api/" paths. "/api/health/"
  // is not in the list, so it needs the key.
  if (std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end()) return false;
  return path.starts_with("/api/") || path == "/ws";
}

std::optional<std::string_view> presented_api_key(const Request& request) {
  // A value that fails one of these tests is passed over, not refused: with "Basic abc" the search
  // goes on to x-api-key.
  if (auto auth = request.headers.get("authorization");
      auth && visible_ascii(*auth) && auth->starts_with("Bearer "))
    return auth->substr(7);
  if (auto key = request.headers.get("x-api-key"); key && visible_ascii(*key)) return *key;
  if (auto query = request.query()) {
    std::string_view rest = *query;
    for (;;) {
      // For "a=1&token=x&token=y" the first piece is skipped and the second returns "x". Without a
      // further '&', substr takes the whole rest as the last piece.
      const size_t amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      if (piece.starts_with("token=")) return piece.substr(6);
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  return std::nullopt;
}

bool keys_equal(std::string_view presented, std::string_view configured) {
  // The loop below indexes `presented` by the configured length, so the sizes must match first.
  if (presented.size() != configured.size()) return false;
  // Every byte pair is combined, whatever came before: no early exit.
  volatile unsigned char diff = 0;
  // XOR gives 0 only for equal bytes, and OR keeps every bit once set: 'a' against 'b' leaves 3 in
  // `diff` to the end.
  for (size_t i = 0; i < configured.size(); ++i)
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(configured[i])));
  return diff == 0;
}

boost::asio::awaitable<Response> require_api_key(const std::optional<std::string>& api_key,
                                                 lib::SignInPaces* paces, Request& request,
                                                 const Handler& next) {
  if (!api_key || !is_protected_path(request.path())) co_return co_await next(request);
  const std::optional<std::string_view> presented = presented_api_key(request);
  // Without an address there is nothing to count against; the key is still checked.
  const bool counted = paces != nullptr && !request.peer_address.empty();
  if (presented && keys_equal(*presented, *api_key)) {
    if (counted) paces->succeeded(request.peer_address);
    co_return co_await next(request);
  }
  if (presented && counted) {
    // On a timer of the connection's strand: no thread waits.
    if (const std::chrono::milliseconds wait = paces->failed(request.peer_address); wait.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  co_return Response::error(401, "Invalid or missing API key");
}

}  // namespace server::http
