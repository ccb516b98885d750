#include "server/http/routes/relays.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <expected>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "server/http/json_parse.h"
#include "server/http/json_text.h"
#include "server/http/listener/serve_http.h"
#include "server/http/routes/build_router.h"
#include "server/outbound/client.h"
#include "server/outbound/tests/stub_service.h"
#include "server/outbound/tests/test_pki.h"
#include "server/outbound/tls.h"

namespace server::http::routes::tests::relays_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using outbound::testing::StubAnswer;
using outbound::testing::StubRequest;
using outbound::testing::StubService;

// One answer of the API as the bytes came: status, head fields, the body
// (chunks joined) with the sizes of its chunks, and whether the body ended
// properly (the last chunk, or all of its declared length).
struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
  std::vector<size_t> chunks;
  bool complete = false;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    const std::string wanted = fmt::format("\r\n{}: ", name);
    const size_t at = head.find(wanted);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + wanted.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

Reply parse_reply(const std::string& bytes) {
  Reply r;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = bytes.substr(0, end + 2);
  r.status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
  std::string lower_head = r.head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.head = lower_head;
  size_t at = end + 4;
  if (r.header("transfer-encoding") == "chunked") {
    while (true) {
      const size_t line = bytes.find("\r\n", at);
      if (line == std::string::npos) return r;
      const size_t size = std::stoul(bytes.substr(at, line - at), nullptr, 16);
      if (size == 0) {
        r.complete = bytes.compare(line, 4, "\r\n\r\n") == 0;
        return r;
      }
      if (line + 2 + size + 2 > bytes.size()) {
        r.body += bytes.substr(line + 2);
        return r;
      }
      r.chunks.push_back(size);
      r.body += bytes.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
  }
  r.body = bytes.substr(at);
  const auto length = r.header("content-length");
  r.complete = !length || std::stoul(*length) == r.body.size();
  return r;
}

// The API over the real transport and router on 127.0.0.1, in this
// process, with the relays pointed at `api_base`.
class Api {
 public:
  Api(std::optional<std::string> api_base, std::shared_ptr<const outbound::ClientSettings> client = nullptr,
      std::optional<std::string> api_key = std::nullopt)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    AppState state;
    state.api_base = std::move(api_base);
    state.outbound = std::move(client);
    state.api_key = std::move(api_key);
    asio::co_spawn(
        io_, listener::serve_connections(acceptor_, routes::build_router(std::move(state)), nullptr, {}),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Api() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Sends `method path` with a JSON body (none for GET) and reads the whole
  // answer until the server closes.
  Reply ask(std::string_view method, std::string_view path, std::string_view body = "",
            std::string extra_headers = "") const {
    return parse_reply(exchange(request_text(method, path, body, extra_headers)));
  }

  [[nodiscard]] static std::string request_text(std::string_view method, std::string_view path,
                                                std::string_view body, const std::string& extra_headers) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n{}", method,
                                   path, extra_headers);
    if (method != "GET") {
      text += fmt::format("content-type: application/json\r\ncontent-length: {}\r\n", body.size());
    }
    text += "\r\n";
    text += body;
    return text;
  }

  // The bytes of the answer until the server closes (or 60 s pass: under
  // the sanitizers a loaded machine took over 10 s for the 10 MiB case).
  [[nodiscard]] std::string exchange(const std::string& request) const {
    asio::io_context io;
    std::string received;
    auto task = [](tcp::endpoint to, std::string request, std::string& received) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket socket(ex);
      co_await socket.async_connect(to, asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::array<char, 65536> buffer;
      while (true) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        received.append(buffer.data(), n);
        if (ec) co_return;
      }
    };
    auto done = asio::co_spawn(
        io, task(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), request, received),
        asio::use_future);
    io.run_for(60s);
    return received;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

boost::json::value json_of(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

// A port bound but never listened on refuses connections, and stays ours while the
// object lives: a port freed at once could be taken by a test running beside this one.
struct ClosedPort {
  ClosedPort() {
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  uint16_t port() const { return socket.local_endpoint().port(); }

  asio::io_context io;
  tcp::socket socket{io};
};

TEST(RelaysTest, WithoutAServiceNothingIsSent) {
  const Api api(std::nullopt);
  const Reply share = api.ask("POST", "/api/share-query", "{}");
  EXPECT_EQ(share.status, 502u);
  EXPECT_EQ(share.body, R"j({"error":"Share request failed: no online service configured (api_base)"})j");
  const Reply feedback = api.ask("POST", "/api/feedback", R"({"text":"hi"})");
  EXPECT_EQ(feedback.status, 502u);
  EXPECT_EQ(feedback.body,
            R"j({"error":"Feedback request failed: no online service configured (api_base)"})j");
  const Reply download = api.ask("GET", "/api/update/download");
  EXPECT_EQ(download.status, 502u);
  EXPECT_EQ(download.body, R"j({"error":"Download failed: no online service configured (api_base)"})j");
  const Reply chat = api.ask("POST", "/api/ai/chat", R"({"messages":[]})");
  EXPECT_EQ(chat.status, 200u);
  EXPECT_EQ(chat.body,
            "data: {\"type\":\"error\",\"error\":\"no online service configured (api_base)\"}\n\n");
  EXPECT_TRUE(chat.complete);
}

TEST(RelaysTest, ShareSendsPrettyJsonAndPassesTheAnswerOn) {
  struct Case {
    const char* what;
    StubAnswer answer;
    unsigned status;
    std::string body;
  };
  const std::string not_utf8 = "{\"a\":\"\xff\"}";
  const std::vector<Case> cases = {
      {"200 not JSON", StubAnswer::with_body(200, "thanks!"), 200, R"({"ok":true})"},
      {"200 empty object", StubAnswer::with_body(200, "{}"), 200, "{}"},
      {"200 rewritten", StubAnswer::with_body(200, R"( {"z": 1, "a": [1, 2.5, "x"]} )"), 200,
       R"({"a":[1,2.5,"x"],"z":1})"},
      {"201 JSON", StubAnswer::with_body(201, R"({"id":"abc"})"), 201, R"({"id":"abc"})"},
      {"302 not JSON", StubAnswer::with_body(302, "moved"), 302, R"({"error":"Upstream error"})"},
      {"200 not UTF-8", StubAnswer::with_body(200, not_utf8), 200, "{}"},
      {"200 larger than the cap", StubAnswer::with_body(200, std::string(kMaxServiceBody + 1, ' ')), 200,
       "{}"},
      {"204 carries no body", StubAnswer::with_body(204, ""), 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
    // Trailing slashes of the base address are dropped.
    const Api api(stub->url("//"));
    const Reply r =
        api.ask("POST", "/api/share-query", R"({"query":"RETURN 1","b":[1,{"c":null}],"e":{},"f":[]})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/share");
    EXPECT_EQ(seen[0].header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen[0].body, R"({
  "b": [
    1,
    {
      "c": null
    }
  ],
  "e": {},
  "f": [],
  "query": "RETURN 1"
})");
  }
}

TEST(RelaysTest, FailedCallsAnswer502WithTheirPrefix) {
  struct Case {
    const char* what;
    std::string path;
    std::string prefix;
  };
  for (const Case& c : {Case{"share", "/api/share-query", "Share request failed: "},
                        Case{"feedback", "/api/feedback", "Feedback request failed: "}}) {
    SCOPED_TRACE(c.what);
    for (const unsigned status : {400u, 404u, 500u}) {
      auto stub =
          StubService::plain([&](const StubRequest&) { return StubAnswer::with_body(status, R"({"x":1})"); });
      const Api api(stub->url());
      const Reply r = api.ask("POST", c.path, "{}");
      EXPECT_EQ(r.status, 502u);
      const std::string error = json_of(r.body).at("error").as_string().c_str();
      EXPECT_TRUE(error.starts_with(c.prefix + "service answered HTTP " + std::to_string(status))) << error;
    }
    const ClosedPort closed;
    const Api unreachable(fmt::format("http://127.0.0.1:{}", closed.port()));
    const Reply r = unreachable.ask("POST", c.path, "{}");
    EXPECT_EQ(r.status, 502u);
    const std::string error = json_of(r.body).at("error").as_string().c_str();
    EXPECT_TRUE(error.starts_with(c.prefix + "cannot connect to 127.0.0.1:")) << error;
  }
  // A service that never answers: the call's limit ends the wait.
  StubAnswer hang;
  hang.hang = true;
  auto stub = StubService::plain([&](const StubRequest&) { return hang; });
  const Api api(stub->url(), std::make_shared<outbound::ClientSettings>(
                                 outbound::ClientSettings{.timeouts = {.connect = 200ms, .whole = 200ms}}));
  const Reply r = api.ask("POST", "/api/share-query", "{}");
  EXPECT_EQ(r.status, 502u);
  EXPECT_NE(r.body.find("Share request failed: timed out waiting for the response from"), std::string::npos)
      << r.body;
}

TEST(RelaysTest, FeedbackAddsTheContextAndTheClientsAddress) {
  struct Case {
    const char* what;
    std::string headers;
    std::optional<std::string> forwarded;
  };
  const std::vector<Case> cases = {
      {"first of a list, trimmed", "x-forwarded-for: 10.0.0.1 , 10.0.0.2\r\nx-real-ip: 10.9.9.9\r\n",
       "10.0.0.1"},
      {"one address", "x-forwarded-for: 192.0.2.7\r\n", "192.0.2.7"},
      {"empty first piece", "x-forwarded-for: , 10.0.0.2\r\n", ""},
      {"not visible ASCII falls to x-real-ip", "x-forwarded-for: 10.0.0.1\xc3\xa9\r\nx-real-ip: 10.9.9.9\r\n",
       "10.9.9.9"},
      {"x-real-ip alone, whole", "x-real-ip: 10.9.9.9, 10.8.8.8\r\n", "10.9.9.9, 10.8.8.8"},
      {"neither", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub =
        StubService::plain([](const StubRequest&) { return StubAnswer::with_body(200, R"({"ok":1})"); });
    const Api api(stub->url());
    const Reply r = api.ask("POST", "/api/feedback", R"({"text":"hi"})", c.headers);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":1})");
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/feedback");
    EXPECT_EQ(seen[0].header("x-forwarded-for"), c.forwarded);
  }

  struct Body {
    std::string sent;
    std::string relayed;  // compact, keys in order
  };
  for (const Body& b :
       {Body{R"({"text":"hi"})", R"({"appVersion":"0.6.7","platform":"linux-x86_64","text":"hi"})"},
        Body{R"({"appVersion":"9.9","platform":null})", R"({"appVersion":"9.9","platform":null})"},
        Body{R"([1,2])", R"([1,2])"}, Body{R"("words")", R"("words")"}}) {
    SCOPED_TRACE(b.sent);
    auto stub = StubService::plain([](const StubRequest&) { return StubAnswer::with_body(200, "{}"); });
    const Api api(stub->url());
    EXPECT_EQ(api.ask("POST", "/api/feedback", b.sent).status, 200u);
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(json_text(json_of(stub->requests()[0].body)), b.relayed);
  }
}

TEST(RelaysTest, RelaysOverTlsCheckTheCertificate) {
  const auto ca = outbound::testing::make_ca("relay test CA");
  auto stub =
      StubService::tls([](const StubRequest&) { return StubAnswer::with_body(200, R"({"shared":true})"); },
                       outbound::testing::issue_server_certificate(ca, {"DNS:localhost"}));
  auto tls = outbound::make_client_tls_context(ca.certificate_pem);
  ASSERT_TRUE(tls);
  const Api trusting(stub->url_by_name(), std::make_shared<outbound::ClientSettings>(
                                              outbound::ClientSettings{.tls = *tls, .timeouts = {}}));
  const Reply ok = trusting.ask("POST", "/api/share-query", "{}");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"shared":true})");
  EXPECT_EQ(stub->requests().at(0).sni, "localhost");

  // The default settings trust the embedded roots only.
  const Api default_trust(stub->url_by_name());
  const Reply refused = default_trust.ask("POST", "/api/share-query", "{}");
  EXPECT_EQ(refused.status, 502u);
  EXPECT_NE(refused.body.find("certificate verify failed"), std::string::npos) << refused.body;
  EXPECT_EQ(stub->requests().size(), 1u);
}

TEST(RelaysTest, ChatRelaysTheEventStreamByteForByte) {
  std::string events;
  for (int i = 0; events.size() < 10'000; ++i)
    events += fmt::format("event: token\ndata: {{\"n\":{}}}\n\n", i);
  events.resize(10'000);
  const std::string gzipped_text = ": comment\n\ndata: one\n\ndata: two\n\n";
  struct Case {
    const char* what;
    StubAnswer answer;
    std::string body;
  };
  StubAnswer trickle = StubAnswer::chunked(200, {"data: a", "bc\n", "\n", ": keep-alive\n\n"});
  trickle.between_pieces = 20ms;
  const std::vector<Case> cases = {
      {"10,000 bytes at once", StubAnswer::with_body(200, events, "content-type: text/event-stream\r\n"),
       events},
      {"a trickle", trickle, "data: abc\n\n: keep-alive\n\n"},
      {"empty", StubAnswer::with_body(200, ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
    const Api api(stub->url());
    const Reply r = api.ask("POST", "/api/ai/chat", R"({"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, c.body);
    for (const size_t n : r.chunks) EXPECT_LE(n, kChatPieceBytes);
    const auto seen = stub->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/ai/chat");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("accept"), "text/event-stream");
    EXPECT_EQ(json_text(json_of(seen[0].body)), R"({"messages":[{"content":"hi","role":"user"}]})");
  }
}

TEST(RelaysTest, ChatFailuresBecomeOneErrorEventOrACutOffReply) {
  // The service's error status, or no service: one event, then a proper end.
  auto failing = StubService::plain([](const StubRequest&) { return StubAnswer::with_body(500, "oops"); });
  const Reply status = Api(failing->url()).ask("POST", "/api/ai/chat", "{}");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body, "data: {\"type\":\"error\",\"error\":\"Upstream returned 500\"}\n\n");
  EXPECT_TRUE(status.complete);

  const ClosedPort closed;
  const Reply unreachable =
      Api(fmt::format("http://127.0.0.1:{}", closed.port())).ask("POST", "/api/ai/chat", "{}");
  EXPECT_EQ(unreachable.status, 200u);
  EXPECT_TRUE(
      unreachable.body.starts_with("data: {\"type\":\"error\",\"error\":\"cannot connect to 127.0.0.1:"))
      << unreachable.body;
  EXPECT_TRUE(unreachable.body.ends_with("\"}\n\n"));
  EXPECT_TRUE(unreachable.complete);

  // The service's body breaks off, or stalls past the idle gap: what came is
  // relayed, then the reply is cut off, never ended as if complete.
  StubAnswer broken = StubAnswer::chunked(200, {"data: one\n\n", "data: tw"});
  broken.pieces.pop_back();
  StubAnswer stalled = broken;
  stalled.hold_open = true;
  for (const StubAnswer& answer : {broken, stalled}) {
    auto stub = StubService::plain([&](const StubRequest&) { return answer; });
    const Api api(stub->url(), std::make_shared<outbound::ClientSettings>(
                                   outbound::ClientSettings{.timeouts = {.idle = 200ms}}));
    const Reply r = api.ask("POST", "/api/ai/chat", "{}");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "data: one\n\ndata: tw");
    EXPECT_FALSE(r.complete);
  }
}

// curl over HTTP/2 with prior knowledge: its exit status and what it wrote
// (the head with -i, then the body).
std::pair<int, std::string> curl_h2(uint16_t port, std::string_view path, std::string_view json) {
  const std::string command = fmt::format(
      "curl -sS -i --max-time 20 --http2-prior-knowledge -H 'content-type: application/json' -d '{}' "
      "http://127.0.0.1:{}{} 2>/dev/null",
      json, port, path);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 4096> buffer{};
  while (const size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Over HTTP/2 the stream carries no connection field, and a service body
// that breaks off resets the stream instead of ending it.
TEST(RelaysTest, ChatOverHttp2) {
  auto whole =
      StubService::plain([](const StubRequest&) { return StubAnswer::chunked(200, {"data: a\n\n"}); });
  const Api api(whole->url());
  const auto [ok, text] = curl_h2(api.port(), "/api/ai/chat", "{}");
  EXPECT_EQ(ok, 0) << text;
  EXPECT_TRUE(text.starts_with("HTTP/2 200")) << text;
  EXPECT_NE(text.find("content-type: text/event-stream"), std::string::npos) << text;
  EXPECT_EQ(text.find("connection:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\r\n\r\ndata: a\n\n")) << text;

  StubAnswer broken = StubAnswer::chunked(200, {"data: one\n\n", "data: tw"});
  broken.pieces.pop_back();
  auto breaking = StubService::plain([&](const StubRequest&) { return broken; });
  const Api cut(breaking->url());
  const auto [failed, partial] = curl_h2(cut.port(), "/api/ai/chat", "{}");
  // The stream's reset is curl's HTTP/2 stream error (92): a clean end would
  // be 0, a connection cut another code. curl drops what it holds of the
  // stream when the reset comes in the same read, the head included (a
  // loaded machine does that), so only what it did write is checked (HTTP/1
  // shows the bytes before the cut).
  EXPECT_EQ(failed, 92) << partial;
  EXPECT_TRUE(partial.empty() || partial.starts_with("HTTP/2 200")) << partial;
}

// Reads from the stub's counter until it stops changing for `quiet`, within
// `limit`; the last value, or none when it never settled.
std::optional<size_t> settled(const std::function<size_t()>& count, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  size_t last = count();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    const size_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return last;
    }
  }
  return std::nullopt;
}

// An endless event stream.
// Whether `holds` becomes true within `limit`.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

StubAnswer endless_events() {
  StubAnswer endless;
  endless.head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
  endless.source = [](size_t n, std::string& piece) {
    const std::string event = fmt::format("data: {}{}\n\n", n, std::string(4000, 'x'));
    piece = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
    return true;
  };
  return endless;
}

TEST(RelaysTest, ChatFollowsItsClient) {
  auto stub = StubService::plain([](const StubRequest&) { return endless_events(); });
  const Api api(stub->url());

  asio::io_context io;
  tcp::socket client(io);
  // Small buffers on the way fill sooner.
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), api.port()));
  const std::string request = Api::request_text("POST", "/api/ai/chat", "{}", "");
  asio::write(client, asio::buffer(request));

  // A client that reads nothing: the relay stops reading the service once
  // the queue and the buffers on the way are full, instead of piling up
  // the stream in memory.
  const auto stalled = settled([&] { return stub->pieces_sent(); }, 500ms, 20s);
  ASSERT_TRUE(stalled) << "the relay kept reading a service its client did not read";

  // Reading again lets the stream go on: once what the queue and the
  // buffers on the way held is read (their size depends on the kernel's
  // tuning and on how fast the relay filled them), the service sends more.
  std::vector<char> buffer(1 << 20);
  size_t read = 0;
  while (stub->pieces_sent() == *stalled && read < 64u << 20) read += client.read_some(asio::buffer(buffer));
  EXPECT_GT(stub->pieces_sent(), *stalled);

  // The client stops reading again, so the relay waits on a full queue,
  // then leaves: the relay is woken, ends and closes the service's
  // connection, whose next write then fails.
  ASSERT_TRUE(settled([&] { return stub->pieces_sent(); }, 500ms, 20s));
  client.close();
  // However slowly a loaded machine gets there.
  EXPECT_TRUE(eventually([&] { return stub->writes_failed() > 0; }, 20s));
  EXPECT_EQ(stub->writes_failed(), 1u);
}

// A request body of fixed bytes.
class FixedBody final : public RequestBody {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }
  [[nodiscard]] std::optional<uint64_t> declared_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// The transport drops a reply unsent when its client is gone before the
// head could be written (or resets its HTTP/2 stream): the relay must end
// then too, not wait for ever on a queue no one reads.
TEST(RelaysTest, AChatReplyDroppedUnsentEndsItsRelay) {
  auto stub = StubService::plain([](const StubRequest&) { return endless_events(); });
  AppState state;
  state.api_base = stub->url();
  FixedBody body("{}");
  Headers headers;
  headers.add("content-type", "application/json");
  Request request(Protocol::Http1, "POST", "/api/ai/chat", headers, body);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::optional<Response> reply;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reply = co_await ai_chat(state, request); }, asio::detached);
  std::thread runner([&] { io.run(); });
  // The relay fills its queue and waits.
  EXPECT_TRUE(settled([&] { return stub->pieces_sent(); }, 500ms, 20s));
  asio::post(io, [&] {
    ASSERT_TRUE(reply && reply->stream);
    reply.reset();
  });
  // However slowly a loaded machine gets there.
  EXPECT_TRUE(eventually([&] { return stub->writes_failed() > 0; }, 20s));
  EXPECT_EQ(stub->writes_failed(), 1u);
  work.reset();
  io.stop();
  runner.join();
}

TEST(RelaysTest, UpdateDownload) {
  const std::string file(300'000, '\x7f');
  struct Case {
    const char* what;
    StubAnswer answer;
    unsigned status;
    std::string body;  // the file, or the start of the error text
    std::string disposition;
  };
  const std::string fallback = R"(attachment; filename="skelvorn-update")";
  const std::vector<Case> cases = {
      {"no disposition", StubAnswer::with_body(200, file), 200, file, fallback},
      {"the service's disposition",
       StubAnswer::with_body(200, file, "content-disposition: inline; name=\"a b\"\r\n"), 200, file,
       "inline; name=\"a b\""},
      {"a disposition that is not visible ASCII",
       StubAnswer::with_body(200, file, "content-disposition: attachment; filename=\"\xc3\xa9\"\r\n"), 200,
       file, fallback},
      {"exactly the cap", StubAnswer::with_body(200, std::string(kMaxServiceBody, 'z')), 200,
       std::string(kMaxServiceBody, 'z'), fallback},
      {"404", StubAnswer::with_body(404, "no"), 502, "Download failed: service answered HTTP 404", ""},
      {"202", StubAnswer::with_body(202, "later"), 202, "Upstream returned HTTP 202", ""},
      {"one byte over the cap", StubAnswer::with_body(200, std::string(kMaxServiceBody + 1, 'z')), 502,
       "Failed to read download body: response body larger than 10485760 bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
    const Api api(stub->url("/"));
    const Reply r = api.ask("GET", "/api/update/download");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_TRUE(r.body == c.body) << r.body.size();
      EXPECT_EQ(r.header("content-type"), "application/octet-stream");
      EXPECT_EQ(r.header("content-disposition"), c.disposition);
    } else {
      EXPECT_EQ(r.header("content-type"), "application/json");
      const std::string error = json_of(r.body).at("error").as_string().c_str();
      EXPECT_TRUE(error.starts_with(c.body)) << error;
    }
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(stub->requests()[0].method, "GET");
    EXPECT_EQ(stub->requests()[0].target, "/api/versions/skelvorn/latest/download?platform=linux-x86_64");
  }
}

TEST(RelaysTest, OnlyShareAndFeedbackArePublic) {
  const Api api(std::nullopt, nullptr, "skv_secret");
  EXPECT_EQ(api.ask("POST", "/api/share-query", "{}").status, 502u);
  EXPECT_EQ(api.ask("POST", "/api/feedback", "{}").status, 502u);
  EXPECT_EQ(api.ask("POST", "/api/ai/chat", "{}").status, 401u);
  EXPECT_EQ(api.ask("GET", "/api/update/download").status, 401u);
  EXPECT_EQ(api.ask("GET", "/api/update/download", "", "x-api-key: skv_secret\r\n").status, 502u);
}

TEST(RelaysTest, Helpers) {
  for (const auto& [base, url] : std::vector<std::pair<std::string, std::string>>{
           {"https://svc.example", "https://svc.example/api/share"},
           {"https://svc.example/", "https://svc.example/api/share"},
           {"https://svc.example/v1///", "https://svc.example/v1/api/share"}}) {
    EXPECT_EQ(service_url(base, "/api/share"), url);
  }
  EXPECT_EQ(chat_error_event("say \"no\"\n"),
            "data: {\"type\":\"error\",\"error\":\"say \\\"no\\\"\\n\"}\n\n");
}

}  // namespace
}  // namespace server::http::routes::tests::relays_test
