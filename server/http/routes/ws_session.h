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
// and so are the JSON conversions of requests and rows. A read's rows are
// made as the replies go out: they are turned into replies in batches of
// about kReplyBatchBytes, and a batch that fills goes to the connection
// while the next fills, one batch waiting at most; the replies held count
// against the query's memory budget. A result of one batch (and a write's,
// whose rows are made under the database's writer and so are held, charged,
// until it commits) leaves once the statement has ended, so its failure is
// the only reply; a failure after batches went out follows them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cypher/query_error.h"
#include "server/http/app_state.h"
#include "server/http/websocket/web_socket.h"

namespace server::http::routes {

inline constexpr size_t kReplyBatchBytes = 262'144;
// How often a query waiting for its batch to be taken checks its deadline.
inline constexpr std::chrono::milliseconds kDeliverWatchInterval{20};

// Hands a batch of result replies to the connection, waiting while the one
// before it still waits to go; the query's error once it may wait no longer
// (its client is gone, its deadline passed).
using WsDeliver = std::function<cypher::QueryExpected<void>(std::vector<std::string> batch)>;

// What one request message came to: an error reply, or a result's last
// replies and its count.
struct WsAnswer {
  std::optional<std::string> error_reply;
  std::string id;
  std::vector<std::string> replies;  // the result replies not yet delivered
  uint64_t rows = 0;
  std::chrono::nanoseconds elapsed{0};
};

// Handles one text message (blocks: call it on the blocking pool): a read's
// result replies go to `deliver` in batches of about `batch_bytes` as they
// fill; the rest stay in the answer.
[[nodiscard]] WsAnswer answer_ws_message(const AppState& state, std::string_view text,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         const WsDeliver& deliver, size_t batch_bytes = kReplyBatchBytes);
[[nodiscard]] std::string ws_complete_reply(const WsAnswer& answer);

// Serves the connection until the session ends.
[[nodiscard]] boost::asio::awaitable<void> ws_session(websocket::WebSocket socket, AppState state);

}  // namespace server::http::routes
