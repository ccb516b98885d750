#include "server/http/routes/relays.h"

#include <exception>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/format/escape.h"
#include "core/format/json_writer.h"
#include "server/config/cli.h"
#include "server/http/body.h"
#include "server/http/json_parse.h"
#include "server/http/json_text.h"
#include "server/outbound/client.h"
#include "server/outbound/tls.h"
#include "server/pretty_json.h"

namespace server::http::routes {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using outbound::OutboundError;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A call that gave no response: the client's description, or the text of
// the exception that broke the call.
struct CallFailure {
  std::string text;
  bool panicked = false;
  std::optional<unsigned> status;  // a service answer of 400 and above
};

using CallResult = std::expected<outbound::Response, CallFailure>;

// The settings of calls when the state names none: the embedded roots and
// the standard limits, made once.
const std::expected<outbound::ClientSettings, std::string>& default_client() {
  static const std::expected<outbound::ClientSettings, std::string> settings =
      []() -> std::expected<outbound::ClientSettings, std::string> {
    auto tls = outbound::make_client_tls_context();
    if (!tls) return std::unexpected(tls.error());
    return outbound::ClientSettings{.tls = std::move(*tls), .timeouts = {}};
  }();
  return settings;
}

// What a relay needs of the state, copied so that a relay may outlive its
// request (the chat).
struct Upstream {
  std::optional<std::string> base;
  std::shared_ptr<const outbound::ClientSettings> client;

  explicit Upstream(const AppState& state) : base(state.api_base), client(state.outbound) {}
};

// Optional only because co_spawn wants a default value for a call that
// threw; a call that returns always gives one.
awaitable<std::optional<std::expected<outbound::Response, OutboundError>>> send_call(
    outbound::Request request, outbound::ClientSettings settings) {
  co_return co_await outbound::send(std::move(request), std::move(settings));
}

// The outbound call to `path` of the service.
awaitable<CallResult> call_service(const Upstream& service, bhttp::verb method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>> headers, std::string body,
                                   outbound::BodyMode mode) {
  if (!service.base)
    co_return std::unexpected(CallFailure{OutboundError(OutboundError::NotConfigured{}).message()});
  outbound::ClientSettings settings;
  if (service.client) {
    settings = *service.client;
  } else {
    const auto& fallback = default_client();
    if (!fallback) co_return std::unexpected(CallFailure{"cannot set up TLS: " + fallback.error()});
    settings = *fallback;
  }
  outbound::Request request{.method = method,
                            .url = service_url(*service.base, path),
                            .headers = std::move(headers),
                            .body = std::move(body),
                            .mode = mode};
  // Spawned so that an exception out of the call (memory, a library's
  // throw) reaches this request as a failure instead of the connection.
  auto executor = co_await asio::this_coro::executor;
  auto [error, result] =
      co_await asio::co_spawn(executor, send_call(std::move(request), std::move(settings)), kTuple);
  if (error || !result) {
    std::string what = "unknown exception";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    co_return std::unexpected(CallFailure{std::move(what), true});
  }
  if (!*result)
    co_return std::unexpected(CallFailure{result->error().message(), false, result->error().status()});
  co_return std::move(**result);
}

std::string failure_text(const CallFailure& failure) {
  return failure.panicked ? "task panicked: " + failure.text : failure.text;
}

// Share and feedback: the call, then the service's answer passed on.
awaitable<Response> relay_json(const AppState& state, std::string_view path, std::string_view prefix,
                               boost::json::value body,
                               std::vector<std::pair<std::string, std::string>> extra_headers) {
  std::vector<std::pair<std::string, std::string>> headers{
      {"content-type", "application/json; charset=utf-8"}};
  for (auto& h : extra_headers) headers.push_back(std::move(h));
  auto response = co_await call_service(Upstream(state), bhttp::verb::post, path, std::move(headers),
                                        pretty_json(body), outbound::BodyMode::Whole);
  if (!response) co_return Response::error(502, fmt::format("{}{}", prefix, failure_text(response.error())));

  auto text = co_await response->read_all(kMaxServiceBody);
  const std::string body_text =
      text && core::format::is_valid_utf8(*text) ? std::move(*text) : std::string("{}");
  const auto parsed = parse_json(body_text);
  const unsigned status = response->status();
  if (status == 200) co_return Response::json(200, parsed ? json_text(*parsed) : R"({"ok":true})");
  if (status == 204 || status == 304) {
    Response r;
    r.status = status;
    co_return r;
  }
  const unsigned answered = status >= 100 && status <= 999 && status != 101 ? status : 502;
  co_return Response::json(answered, parsed ? json_text(*parsed) : R"({"error":"Upstream error"})");
}

// The relay channel of a chat: pieces of the service's body, then its end
// or its failure.
struct ChatItem {
  enum class Kind : uint8_t { Piece, Failed, End };
  Kind kind = Kind::End;
  std::string bytes;
};
using ChatChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ChatItem)>;

// Puts `item`, waiting while the channel is full; false once the reply is gone.
awaitable<bool> put(ChatChannel& channel, ChatItem item) {
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(item), kTuple);
  co_return !ec;
}

// The relay task: the call, then the service's body piece by piece.
// (Items are built before each co_await: g++ 12 mishandles braced
// temporaries inside co_await expressions.)
awaitable<void> relay_chat(Upstream service, std::string body, std::shared_ptr<ChatChannel> channel) {
  std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"},
                                                           {"accept", "text/event-stream"}};
  auto response = co_await call_service(service, bhttp::verb::post, "/api/ai/chat", std::move(headers),
                                        std::move(body), outbound::BodyMode::Streamed);
  if (!response) {
    const CallFailure& failure = response.error();
    const std::string message =
        failure.status ? fmt::format("Upstream returned {}", *failure.status) : failure_text(failure);
    ChatItem event{ChatItem::Kind::Piece, chat_error_event(message)};
    if (co_await put(*channel, std::move(event))) {
      ChatItem end{ChatItem::Kind::End, {}};
      co_await put(*channel, std::move(end));
    }
    co_return;
  }
  std::vector<char> buffer(kChatPieceBytes);
  while (true) {
    auto got = co_await response->read_some(buffer);
    if (!got) {
      ChatItem failed{ChatItem::Kind::Failed, got.error().message()};
      co_await put(*channel, std::move(failed));
      co_return;
    }
    if (*got == 0) {
      ChatItem end{ChatItem::Kind::End, {}};
      co_await put(*channel, std::move(end));
      co_return;
    }
    // A gone client ends the relay here; the response goes with it, which
    // closes the service's connection.
    ChatItem piece{ChatItem::Kind::Piece, std::string(buffer.data(), *got)};
    if (!co_await put(*channel, std::move(piece))) co_return;
  }
}

// Ends the channel when the reply body ends, however it ends (also when
// its coroutine is destroyed with the connection), or when the reply goes
// unsent, so that the relay task stops. Closing alone would leave a relay
// waiting to put into a full queue: the cancel wakes it first. Both run on
// the connection's strand, so no put can slip in between.
struct CloseOnExit {
  explicit CloseOnExit(std::shared_ptr<ChatChannel> c) : channel(std::move(c)) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  std::shared_ptr<ChatChannel> channel;
  ~CloseOnExit() {
    channel->cancel();
    channel->close();
  }
};

awaitable<void> chat_reply_body(std::shared_ptr<ChatChannel> channel, BodyWriter& out) {
  const CloseOnExit closer{channel};
  while (true) {
    auto [ec, item] = co_await channel->async_receive(kTuple);
    if (ec) co_return;
    switch (item.kind) {
      case ChatItem::Kind::Piece:
        if (!co_await out.write(item.bytes)) co_return;
        break;
      case ChatItem::Kind::Failed:
        out.abort();
        co_return;
      case ChatItem::Kind::End:
        co_return;
    }
  }
}

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

bool is_visible_ascii(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string> client_address(const Headers& headers) {
  if (const auto forwarded = headers.get("x-forwarded-for"); forwarded && is_visible_ascii(*forwarded)) {
    return std::string(trim_white(forwarded->substr(0, forwarded->find(','))));
  }
  if (const auto real = headers.get("x-real-ip"); real && is_visible_ascii(*real)) return std::string(*real);
  return std::nullopt;
}

boost::json::value with_feedback_context(boost::json::value body) {
  if (auto* object = body.if_object()) {
    if (!object->contains("appVersion")) object->emplace("appVersion", config::kServerVersion);
    if (!object->contains("platform")) object->emplace("platform", kPlatform);
  }
  return body;
}

std::string chat_error_event(std::string_view message) {
  // "type" before "error": the order the console reads, not byte order.
  std::string out = R"(data: {"type":"error","error":)";
  core::format::append_json_string(out, message);
  out += "}\n\n";
  return out;
}

awaitable<Response> share_query(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  co_return co_await relay_json(state, "/api/share", "Share request failed: ", std::move(*body), {});
}

awaitable<Response> feedback(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto address = client_address(request.headers))
    headers.emplace_back("x-forwarded-for", std::move(*address));
  co_return co_await relay_json(state, "/api/feedback",
                                "Feedback request failed: ", with_feedback_context(std::move(*body)),
                                std::move(headers));
}

awaitable<Response> ai_chat(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ChatChannel>(executor, kChatQueuedPieces);
  // The relay runs beside the reply, on the connection's strand like the
  // reply's body (it only waits, never blocks): the handler does not wait
  // for it.
  asio::co_spawn(executor, relay_chat(Upstream(state), pretty_json(*body), channel), asio::detached);
  Response r;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  if (request.protocol() == Protocol::Http1) r.headers.set("connection", "keep-alive");
  // A reply dropped before its body starts (the client gone before the
  // head was written, an HTTP/2 stream reset) closes the channel too:
  // otherwise the relay would wait on a full queue no one reads, holding
  // the service's connection.
  auto dropped = std::make_shared<const CloseOnExit>(channel);
  r.stream = [channel, dropped](BodyWriter& out) { return chat_reply_body(channel, out); };
  co_return r;
}

awaitable<Response> update_download(const AppState& state, Request&) {
  auto response =
      co_await call_service(Upstream(state), bhttp::verb::get,
                            fmt::format("/api/versions/skelvorn/latest/download?platform={}", kPlatform), {},
                            {}, outbound::BodyMode::Whole);
  if (!response) {
    const CallFailure& failure = response.error();
    if (failure.panicked) co_return Response::error(500, "Download task panicked: " + failure.text);
    co_return Response::error(502, "Download failed: " + failure.text);
  }
  const unsigned status = response->status();
  if (status == 204 || status == 304) {
    Response r;
    r.status = status;
    co_return r;
  }
  if (status != 200) {
    const unsigned answered = status >= 100 && status <= 999 && status != 101 ? status : 502;
    co_return Response::error(answered, fmt::format("Upstream returned HTTP {}", status));
  }
  std::string disposition = R"(attachment; filename="skelvorn-update")";
  if (const auto given = response->header("content-disposition"); given && is_visible_ascii(*given)) {
    disposition = std::string(*given);
  }
  auto file = co_await response->read_all(kMaxServiceBody);
  if (!file) co_return Response::error(502, "Failed to read download body: " + file.error().message());
  Response r;
  r.headers.set("content-type", "application/octet-stream");
  r.headers.set("content-disposition", disposition);
  r.body = std::move(*file);
  co_return r;
}

}  // namespace server::http::routes
