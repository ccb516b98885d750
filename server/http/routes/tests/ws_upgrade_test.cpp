/*
 * Tests the WebSocket opening handshake: the accept value derived from a client's key, and the
 * checks a request must pass before it may be upgraded. Most cases are a known good set of header
 * fields with a few edits, built into a Request with an empty body and handed to
 * check_ws_handshake. Success yields the accept value for the key that was sent; a refusal carries
 * a status, a plain-text body and its content type. The order of the checks is tested too, since
 * it decides which refusal a request with several faults receives.
 */
#include "server/http/routes/ws_upgrade.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace server::http::routes::tests::ws_upgrade_test {
namespace {

// Stands in for the body that Request's constructor takes. It reports a length of 0 and ends at
// the first read, so the two answers agree.
class NoBody final : public RequestBody {
 public:
  boost::asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<char>) override {
    // Leaves the span untouched. The co_return is what makes this a coroutine, as the awaitable
    // return type requires.
    co_return 0;
  }
  [[nodiscard]] std::optional<uint64_t> declared_length() const override { return 0; }
};

// Fields to replace or add; a field without a value is removed.
using Fields = std::vector<std::pair<std::string_view, std::optional<std::string_view>>>;

// Names are in lower case, and the tests compare them with ==. An override spelled in another case
// would not displace its entry here, and both fields would be added.
const std::vector<std::pair<std::string_view, std::string_view>> kGood = {
    {"connection", "Upgrade"},
    {"upgrade", "websocket"},
    {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
    {"sec-websocket-version", "13"}};

TEST(WsUpgrade, AcceptKey) {
  // The example of the protocol's own text, and an empty key (the GUID alone).
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(websocket_accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

TEST(WsUpgrade, HandshakeChecksInOrder) {
  // Each case starts from a good request over HTTP/1.1 that can be taken
  // over, then replaces, removes (empty name) or adds fields.
  struct Case {
    // Designated initializers must follow the order of these members, so moving one breaks the
    // cases that name it. The defaults describe an accepted request, and a case states only what
    // differs.
    const char* what;
    Protocol protocol = Protocol::Http1;
    const char* method = "GET";
    Fields fields;
    // Set apart from the header fields. The HTTP/2 GET case has this false and still expects 405,
    // not 426, so the method is judged before the ability to upgrade.
    bool can_upgrade = true;
    unsigned status = 0;  // 0: accepted
    const char* body = "";
  };
  const char* const kConnection = "Connection header did not include 'upgrade'";
  const char* const kUpgrade = "`Upgrade` header did not include 'websocket'";
  const char* const kVersion = "`Sec-WebSocket-Version` header did not include '13'";
  const char* const kBadKey = "`Sec-WebSocket-Key` header is not a valid key";
  const Case cases[] = {
      {.what = "good"},
      {.what = "keep-alive and upgrade", .fields = {{"connection", "keep-alive, Upgrade"}}},
      {.what = "upgrade inside a word", .fields = {{"connection", "noupgrades"}}},
      {.what = "capitalised websocket", .fields = {{"upgrade", "WebSocket"}}},
      {.what = "subprotocols offered", .fields = {{"sec-websocket-protocol", "chat, json"}}},
      {.what = "POST", .method = "POST", .status = 405, .body = "Request method must be `GET`"},
      {.what = "no connection", .fields = {{"connection", std::nullopt}}, .status = 400, .body = kConnection},
      {.what = "keep-alive only",
       .fields = {{"connection", "keep-alive"}},
       .status = 400,
       .body = kConnection},
      {.what = "connection not UTF-8",
       .fields = {{"connection", "upgrade \xFF"}},
       .status = 400,
       .body = kConnection},
      {.what = "no upgrade", .fields = {{"upgrade", std::nullopt}}, .status = 400, .body = kUpgrade},
      {.what = "websocket among tokens",
       .fields = {{"upgrade", "websocket, h2c"}},
       .status = 400,
       .body = kUpgrade},
      {.what = "no key",
       .fields = {{"sec-websocket-key", std::nullopt}},
       .status = 400,
       .body = "`Sec-WebSocket-Key` header missing"},
      // The key must be the Base64 of 16 bytes.
      {.what = "empty key", .fields = {{"sec-websocket-key", ""}}, .status = 400, .body = kBadKey},
      {.what = "key of 15 bytes",
       .fields = {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ="}},
       .status = 400,
       .body = kBadKey},
      {.what = "key of 17 bytes",
       .fields = {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=A"}},
       .status = 400,
       .body = kBadKey},
      {.what = "key outside Base64",
       .fields = {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25j*Q=="}},
       .status = 400,
       .body = kBadKey},
      {.what = "key with a blank",
       .fields = {{"sec-websocket-key", "dGhlIHNhbXBsZSBub25j Q=="}},
       .status = 400,
       .body = kBadKey},
      {.what = "another good key", .fields = {{"sec-websocket-key", "AQIDBAUGBwgJCgsMDQ4PEA=="}}},
      {.what = "no version",
       .fields = {{"sec-websocket-version", std::nullopt}},
       .status = 400,
       .body = kVersion},
      {.what = "version 8", .fields = {{"sec-websocket-version", "8"}}, .status = 400, .body = kVersion},
      {.what = "version 13 with a space",
       .fields = {{"sec-websocket-version", "13 "}},
       .status = 400,
       .body = kVersion},
      // The earlier check decides when several fail.
      {.what = "no upgrade and no version",
       .fields = {{"upgrade", std::nullopt}, {"sec-websocket-version", std::nullopt}},
       .status = 400,
       .body = kUpgrade},
      {.what = "HTTP/2",
       .protocol = Protocol::Http2,
       .can_upgrade = false,
       .status = 405,
       .body = "Request method must be `CONNECT`"},
      {.what = "HTTP/2 CONNECT",
       .protocol = Protocol::Http2,
       .method = "CONNECT",
       .can_upgrade = false,
       .status = 426,
       .body = "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {.what = "cannot be taken over",
       .can_upgrade = false,
       .status = 426,
       .body = "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const Case& c : cases) {
    Headers headers;
    for (const auto& [name, value] : kGood) {
      bool replaced = false;
      // A field named by the case suppresses the good one whether it has a value or not. Without
      // this the good field would be added first, and a bad value after it might go unseen.
      for (const auto& [n, v] : c.fields)
        if (n == name) replaced = true;
      if (!replaced) headers.add(name, value);
    }
    // Only nullopt leaves a field out. An empty string is still added, which is how "empty key"
    // gets the invalid-key message while "no key" gets the missing-header one.
    for (const auto& [name, value] : c.fields)
      if (value) headers.add(name, *value);
    NoBody body;
    Request request(c.protocol, c.method, "/ws", headers, body);
    request.set_can_upgrade(c.can_upgrade);
    const auto checked = check_ws_handshake(request);
    if (c.status == 0) {
      // ASSERT rather than EXPECT, because reading the value of a failed result is not allowed. It
      // returns from the whole test, so the cases after a failing one do not run.
      ASSERT_TRUE(checked) << c.what << ": " << checked.error().body;
      // The expected value comes from the key this case sent, so "another good key" is held to its
      // own accept value and not to that of the sample key.
      const std::string key(headers.get("sec-websocket-key").value_or(""));
      EXPECT_EQ(*checked, websocket_accept_key(key)) << c.what;
      continue;
    }
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().status, c.status) << c.what;
    EXPECT_EQ(checked.error().body, c.body) << c.what;
    // Checked for every refusal, whichever status it has.
    EXPECT_EQ(checked.error().headers.get("content-type"), "text/plain; charset=utf-8") << c.what;
  }
}

// The second connection field would pass on its own, and the other fields are the good ones, so
// the 400 can only come from reading "keep-alive" and going no further.
TEST(WsUpgrade, OnlyTheFirstConnectionFieldCounts) {
  Headers headers;
  headers.add("connection", "keep-alive");
  headers.add("connection", "upgrade");
  // The good connection field is skipped because the two added above take its place, and their
  // order is what the test depends on.
  for (const auto& [name, value] : kGood)
    if (name != "connection") headers.add(name, value);
  NoBody body;
  Request request(Protocol::Http1, "GET", "/ws", headers, body);
  request.set_can_upgrade(true);
  const auto checked = check_ws_handshake(request);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().status, 400u);
}

}  // namespace
}  // namespace server::http::routes::tests::ws_upgrade_test
