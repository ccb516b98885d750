#include "server/http/routes/ws_session.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/format/json_writer.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "server/http/json_parse.h"
#include "server/http/routes/json_values.h"
#include "server/http/routes/statement_run.h"
#include "server/lib/admission.h"
#include "server/lib/query_cancel.h"
#include "server/runtime/runtime.h"
#include "server/statement/run.h"

namespace server::http::routes {

namespace {

namespace asio = boost::asio;

// A string member of the request, or "" when it is absent, of another type,
// or the request is no object.
std::string string_or_empty(const boost::json::value& request, std::string_view name) {
  const boost::json::object* object = request.if_object();
  const boost::json::value* member = object ? object->if_contains(name) : nullptr;
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

std::string error_reply(const std::string* id, std::string_view message) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  if (id) {
    w.key("id");
    w.string(*id);
  }
  w.key("message");
  w.string(message);
  w.key("type");
  w.string("error");
  w.end_object();
  return out;
}

WsAnswer failed(std::string id, std::string_view message) {
  WsAnswer answer;
  answer.error_reply = error_reply(&id, message);
  answer.id = std::move(id);
  return answer;
}

std::string result_reply(const std::vector<std::string>& columns, const std::string& id,
                         const cypher::executor::Record& row) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (const std::string& column : columns) w.string(column);
  w.end_array();
  w.key("id");
  w.string(id);
  w.key("row");
  w.begin_array();
  for (const cypher::CypherValue& value : row) cypher_value_to_json(w, value);
  w.end_array();
  w.key("type");
  w.string("result");
  w.end_object();
  return out;
}

// Turns a statement's records into result replies as they come: a read's
// go out in batches as they fill, a write's stay until it has committed.
// What it holds is charged to the query.
class ReplySink final : public statement::StatementSink {
 public:
  ReplySink(const std::string& id, const WsDeliver& deliver, size_t batch_bytes)
      : id_(id), deliver_(deliver), batch_bytes_(batch_bytes) {}

  void columns(const std::vector<std::string>& names) override {
    columns_ = names;
    // The reply's keys and punctuation, its id and column names escaped.
    frame_bound_ = 64 + 6 * id_.size();
    for (const std::string& name : names) frame_bound_ += 3 + 6 * name.size();
  }

  cypher::QueryExpected<void> take(cypher::executor::Record record,
                                   cypher::frame::BudgetCharge& held) override {
    // Charged before it is written: escaped, a reply can be several times
    // the size of the values it shows.
    uint64_t most = frame_bound_;
    for (const cypher::CypherValue& value : record) most += json_text_bound(value);
    if (bytes_ + most > held.charged()) TRY(held.hold(bytes_ + most + cypher::frame::kChargeStep));
    std::string reply = result_reply(columns_, id_, record);
    bytes_ += reply.size();
    batch_.push_back(std::move(reply));
    if (!reads_only || bytes_ < batch_bytes_) return {};
    TRY(deliver_(std::exchange(batch_, {})));
    bytes_ = 0;
    held.release_all();
    return {};
  }

  cypher::QueryExpected<void> finish(cypher::frame::BudgetCharge& held) override { return held.hold(bytes_); }

  // The replies not delivered.
  std::vector<std::string> take_rest() { return std::exchange(batch_, {}); }

 private:
  const std::string& id_;
  const WsDeliver& deliver_;
  size_t batch_bytes_;
  std::vector<std::string> columns_;
  std::vector<std::string> batch_;
  uint64_t bytes_ = 0;
  uint64_t frame_bound_ = 64;
};

// Batches of result replies from the query's thread to the connection; an
// empty batch ends them.
using ReplyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::string>)>;

// Delivers into `channel`, waiting while it is full as long as the query
// may go on.
WsDeliver deliver_into(std::shared_ptr<ReplyChannel> channel) {
  return [channel = std::move(channel)](std::vector<std::string> batch) -> cypher::QueryExpected<void> {
    auto taken = std::make_shared<std::promise<bool>>();
    std::future<bool> done = taken->get_future();
    channel->async_send({}, std::move(batch),
                        [taken](boost::system::error_code ec) { taken->set_value(!ec); });
    const cypher::frame::QueryContext* context = cypher::frame::current_query_context();
    while (done.wait_for(kDeliverWatchInterval) != std::future_status::ready)
      if (context != nullptr) TRY(context->check_deadline());
    if (!done.get())
      return std::unexpected(cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone));
    return {};
  };
}

}  // namespace

WsAnswer answer_ws_message(const AppState& state, std::string_view text,
                           std::optional<std::chrono::milliseconds> timeout, const WsDeliver& deliver,
                           size_t batch_bytes) {
  auto request = parse_json(text);
  if (!request) {
    WsAnswer answer;
    answer.error_reply = error_reply(nullptr, fmt::format("invalid JSON: {}", request.error()));
    return answer;
  }
  std::string id = string_or_empty(*request, "id");
  const std::string type = string_or_empty(*request, "type");
  if (type != "query") return failed(std::move(id), fmt::format("unknown message type: '{}'", type));
  const boost::json::value* query =
      request->is_object() ? request->get_object().if_contains("query") : nullptr;
  if (!query || !query->is_string()) return failed(std::move(id), "missing 'query'");

  auto asked = read_statement_target(*request, *state.registry);
  if (!asked) return failed(std::move(id), std::move(asked).error());
  const StatementTarget& target = *asked;
  const std::shared_ptr<registry::DatabaseEntry> entry = state.registry->get(target.database);
  if (!entry) return failed(std::move(id), fmt::format("database '{}' not found", target.database));
  const std::optional<lib::Admission::Ticket> ticket = lib::admission().enter();
  if (!ticket) return failed(std::move(id), lib::kShuttingDownText);
  ReplySink sink(id, deliver, batch_bytes);
  statement::StatementRun run =
      statement::run_statement(*entry, target.database, query->get_string(), target.params, timeout, sink);
  if (!ticket->in_time()) return failed(std::move(id), lib::kShuttingDownText);
  if (run.refusal != statement::StatementRun::Refusal::None)
    return failed(std::move(id), run.refusal_message);
  if (!run.outcome) return failed(std::move(id), run.outcome.error().message());
  WsAnswer answer;
  answer.id = std::move(id);
  answer.replies = sink.take_rest();
  answer.rows = run.total_rows;
  answer.elapsed = run.elapsed;
  return answer;
}

std::string ws_complete_reply(const WsAnswer& answer) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.string(answer.id);
  w.key("stats");
  w.begin_object();
  w.key("rows");
  w.unsigned_integer(answer.rows);
  w.key("time_ms");
  w.number(elapsed_millis(answer.elapsed));
  w.end_object();
  w.key("type");
  w.string("complete");
  w.end_object();
  return out;
}

namespace {

// Answers `payload` on the pool while the client is watched, then ends the
// batches of `channel`.
asio::awaitable<WsAnswer> answer_watched(const AppState& state, websocket::WebSocket& socket,
                                         const std::string& payload,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         std::shared_ptr<ReplyChannel> channel) {
  WsDeliver deliver = deliver_into(channel);
  // A message followed by the client's close runs nothing: nobody reads its answer.
  WsAnswer answer = co_await lib::run_watched_unless_gone(
      *state.pool, std::make_shared<cypher::frame::CancelToken>(), socket.client_gone(),
      [&state, &payload, timeout, &deliver] { return answer_ws_message(state, payload, timeout, deliver); },
      [] {
        return failed("", cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone).message());
      });
  (void)co_await channel->async_send({}, std::vector<std::string>{}, asio::as_tuple(asio::use_awaitable));
  co_return answer;
}

// Sends the batches of `channel` until they end; false once a send failed,
// which closes the channel: the query waiting to deliver learns that its
// client is gone.
asio::awaitable<bool> send_batches(websocket::WebSocket& socket, std::shared_ptr<ReplyChannel> channel) {
  for (;;) {
    std::tuple<boost::system::error_code, std::vector<std::string>> received =
        co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    const std::vector<std::string>& batch = std::get<1>(received);
    if (std::get<0>(received) || batch.empty()) co_return true;
    for (const std::string& reply : batch) {
      if (co_await socket.send_text(reply)) continue;
      channel->cancel();
      channel->close();
      co_return false;
    }
  }
}

}  // namespace

asio::awaitable<void> ws_session(websocket::WebSocket socket, AppState state) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<websocket::Event> message = co_await socket.read();
    if (!message) co_return;
    if (message->opcode != websocket::Opcode::Text) continue;
    // One batch waits while another is sent.
    auto channel = std::make_shared<ReplyChannel>(executor, 1);
    std::tuple<WsAnswer, bool> outcome =
        co_await (answer_watched(state, socket, message->payload, state.limits.timeout, channel) &&
                  send_batches(socket, channel));
    message.reset();
    if (!std::get<1>(outcome)) co_return;
    const WsAnswer& answer = std::get<0>(outcome);
    if (answer.error_reply) {
      // A failed send closed the connection: the next read ends the session.
      (void)co_await socket.send_text(*answer.error_reply);
      continue;
    }
    for (const std::string& reply : answer.replies)
      if (!co_await socket.send_text(reply)) co_return;
    (void)co_await socket.send_text(ws_complete_reply(answer));
  }
}

}  // namespace server::http::routes
