#pragma once

// The endpoints that relay to the online service (AppState::api_base):
//
//   POST /api/share-query      POST {base}/api/share     502 prefix "Share request failed: "
//   POST /api/feedback         POST {base}/api/feedback  502 prefix "Feedback request failed: "
//   POST /api/ai/chat          POST {base}/api/ai/chat   server-sent events relayed as they come
//   GET  /api/update/download  GET  {base}/api/versions/skelvorn/latest/download?platform={kPlatform}
//
// {base} is api_base without its trailing "/" characters. Without api_base
// nothing is sent: every relay fails with the client's description "no
// online service configured (api_base)". Calls are made by the outbound
// client (outbound/client.h) as coroutines on the request's executor, one
// new connection each, every wait bounded; nothing is retried or logged.
//
// Share and feedback answer, keys in byte order, compact:
//   the call failed (no answer, or one of 400 and above)   502 {"error": prefix + description}
//   200                       the service's JSON, or {"ok":true} when its body is not JSON
//   another status           that status (502 outside 100..999) with the service's JSON,
//                             or {"error":"Upstream error"} when its body is not JSON
// The service's body is read whole, at most kMaxServiceBody bytes of UTF-8;
// a larger body, one that is not UTF-8 or one cut off counts as "{}". A 204
// or 304 answer passes with its status and no body (HTTP gives them none);
// 101 counts as outside the range.
//
// Feedback adds to an object body "appVersion" (the server's version) and
// "platform" (kPlatform) where the client sent none, and sends the client's
// address as "X-Forwarded-For" when client_address finds one.
//
// Chat answers at once 200 with "content-type: text/event-stream",
// "cache-control: no-cache" (and "connection: keep-alive" on HTTP/1) and
// relays the service's body byte for byte, in pieces of at most
// kChatPieceBytes, through a queue of kChatQueuedPieces pieces: a client that
// does not read stops the reading of the service. A failed call becomes one
// error event, data: {"type":"error","error":"..."} (the message "Upstream
// returned {status}" for a status of 400 and above, else the client's
// description), and the end of the body. A failure in the middle of the
// service's body cuts the reply off as failed. When the client goes away the
// relay notices at its next piece and closes the service's connection.
//
// The update download answers 200 with the file (content-type
// application/octet-stream) and the service's content-disposition when it
// is visible ASCII and tabs, else attachment; filename="skelvorn-update";
// 502 "Download failed: " + description when the call failed; the service's
// status with "Upstream returned HTTP {status}" for a status other than 200
// below 400 (502 outside 100..999); 502 "Failed to read download body: " +
// description when the body could not be read whole, more than
// kMaxServiceBody bytes included; 500 "Download task panicked: " + what when
// the call itself broke (an exception).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "server/http/app_state.h"
#include "server/http/headers.h"
#include "server/http/message.h"

namespace server::http::routes {

inline constexpr size_t kMaxServiceBody = 10'485'760;
inline constexpr size_t kChatPieceBytes = 4096;
inline constexpr size_t kChatQueuedPieces = 32;

// The build's platform as the service names builds.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
#error "unknown platform"
#endif

// `base` without its trailing "/" characters, then `path`.
[[nodiscard]] std::string service_url(std::string_view base, std::string_view path);

// The client's address for feedback: the part of "x-forwarded-for" before
// its first comma, trimmed of white space (possibly empty); else
// "x-real-ip" whole; a header counts only when its value is visible ASCII
// and tabs. None when neither does.
[[nodiscard]] std::optional<std::string> client_address(const Headers& headers);

// `body` with "appVersion" and "platform" added when it is an object
// without them; anything else unchanged.
[[nodiscard]] boost::json::value with_feedback_context(boost::json::value body);

// One server-sent event carrying `message`: data: {"type":"error","error":...}
// and a blank line.
[[nodiscard]] std::string chat_error_event(std::string_view message);

// Whether a header value is made of visible ASCII (0x20 to 0x7E) and tabs.
[[nodiscard]] bool is_visible_ascii(std::string_view value);

[[nodiscard]] boost::asio::awaitable<Response> share_query(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> feedback(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> ai_chat(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> update_download(const AppState& state, Request& request);

}  // namespace server::http::routes
