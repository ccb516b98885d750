#pragma once

// The WebSocket query session: one connection opened by GET /ws
// (ws_upgrade.h), serving Cypher statements sent as JSON text messages,
// one at a time, each run as POST /api/query runs it (statement_run.h) but
// without a row cap.
//
// Request: a JSON object with "type" ("query", exactly), "id" (a string
// copied into every reply), "query" (the Cypher text; required), "database"
// (a name or alias; the default database when absent or not a string) and
// "parameters" (an object). A member of another JSON type counts as absent;
// "type" and "id" then read as "".
//
// Replies, each one text message holding a compact JSON object, keys in
// byte order:
//   {"columns":[...],"id":"…","row":[...],"type":"result"}  one per row;
//   {"id":"…","stats":{"rows":n,"time_ms":t},"type":"complete"}  then;
//   {"id":"…","message":"…","type":"error"}  instead, on any failure:
//     "unknown message type: '{}'", "missing 'query'", "database '{}' not
//     found", "database '{}' is read-only", the reader table's storage
//     error, or the query error's text;
//   {"message":"invalid JSON: {}","type":"error"}  for text that is not
//     JSON (no "id").
// Binary messages are dropped. Replies to one request all leave before the
// next request is read. The session ends with the connection (a Close, a
// frame the WebSocket layer refuses, the end of the stream) or when a
// result reply cannot be sent; it writes no Close of its own.
//
// Statements run on the blocking pool, never on the connection's thread,
// and so are the JSON conversions of requests and rows: rows are turned into
// replies in batches of about kReplyBatchBytes while earlier ones are sent,
// so besides the result only one batch is held.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cypher/executor/query_result.h"
#include "server/http/app_state.h"
#include "server/http/websocket/web_socket.h"

namespace server::http::routes {

inline constexpr size_t kReplyBatchBytes = 262'144;

// What one request message came to: an error reply, or a result to send.
struct WsAnswer {
  std::optional<std::string> error_reply;
  std::string id;
  cypher::executor::QueryResult result;
  std::chrono::nanoseconds elapsed{0};
};

// Handles one text message (blocks: call it on the blocking pool).
[[nodiscard]] WsAnswer answer_ws_message(const AppState& state, std::string_view text,
                                         std::optional<std::chrono::milliseconds> timeout);
// Appends the result replies of rows from `first` on to `replies` until
// their text passes `budget` bytes or the rows end; returns the index of
// the next row to convert.
[[nodiscard]] size_t ws_result_replies(const WsAnswer& answer, size_t first, size_t budget,
                                       std::vector<std::string>& replies);
[[nodiscard]] std::string ws_complete_reply(const WsAnswer& answer);

// Serves the connection until the session ends.
[[nodiscard]] boost::asio::awaitable<void> ws_session(websocket::WebSocket socket, AppState state);

}  // namespace server::http::routes
