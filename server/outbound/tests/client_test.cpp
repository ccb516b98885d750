/*
 * Checks the outbound HTTP client by calling small stub servers on the local machine, and feeds
 * the gzip decoder directly in one test. A test typically scripts a stub's answer, builds a
 * Request and passes it to call(), which sends it, reads the body and flattens the result into an
 * Outcome of plain values. The test then compares that Outcome, and sometimes the requests the
 * stub recorded, with what it expects. Calls share no event loop, since run() makes a new one each
 * time. The TLS tests do share state: their fixture makes the CAs once per suite and caches one
 * client context per trust setting.
 */
#include "server/outbound/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "server/outbound/gzip_decoder.h"
#include "server/outbound/tests/stub_service.h"
#include "server/outbound/tests/test_pki.h"
#include "server/outbound/tls.h"

namespace server::outbound::tests::client_test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::KeyPair;
using testing::StubAnswer;
using testing::StubRequest;
using testing::StubService;

// Runs a coroutine to its end on an io_context of its own and blocks the calling thread meanwhile.
// The result must not refer to anything tied to that io_context, which is destroyed on return;
// this is why call() hands back an Outcome and not a Response.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // Returns once no work is left, by which time the coroutine has finished and the future is
  // ready. Without this call get() would block forever, as nothing else drives the io_context.
  io.run();
  // Also rethrows an exception that escaped the coroutine, so it surfaces in the test that made
  // the call.
  return future.get();
}

// What a call gave: the response's status, selected headers and its body
// (read whole or piece by piece), or the failure.
struct Outcome {
  // Stays 0 when send() itself fails. A failure while reading the body leaves the received status
  // here next to the error.
  unsigned status = 0;
  std::string body;
  std::optional<std::string> content_type;
  // When set after a piecewise read, body still holds the bytes that came before the failure;
  // after a whole read it is empty.
  std::optional<OutboundError> error;
  // Filled by piecewise reads only, one entry of at least 1 for each read that gave bytes.
  std::vector<size_t> piece_sizes;
};

// Picks the Response method that reads the body, read_all or read_some. It is independent of the
// request's BodyMode, which picks the time limits, so tests can combine the two freely.
enum class Read { Whole, Pieces };

// Makes one call and collects everything a test may want to look at. `limit` matters only to
// Read::Whole and `piece`, the read buffer's size, only to Read::Pieces; `piece` must be above
// zero, as a read into an empty buffer has no room for a byte.
Outcome call(Request request, ClientSettings settings, size_t limit = 10 * 1024 * 1024,
             Read read = Read::Whole, size_t piece = 4096) {
  // The inputs are parameters and not captures: a coroutine keeps its parameters in its own frame
  // across suspensions, while captures would stay in the lambda object.
  auto task = [](Request request, ClientSettings settings, size_t limit, Read read,
                 size_t piece) -> asio::awaitable<Outcome> {
    Outcome out;
    auto response = co_await send(std::move(request), std::move(settings));
    if (!response) {
      out.error = std::move(response).error();
      co_return out;
    }
    out.status = response->status();
    // The header is a view into the Response, which ends with this coroutine, so the value is
    // copied out.
    if (auto ct = response->header("Content-Type")) out.content_type = std::string(*ct);
    if (read == Read::Whole) {
      auto body = co_await response->read_all(limit);
      if (!body) {
        out.error = std::move(body).error();
        co_return out;
      }
      out.body = std::move(*body);
      co_return out;
    }
    std::vector<char> buffer(piece);
    while (true) {
      auto got = co_await response->read_some(buffer);
      if (!got) {
        out.error = std::move(got).error();
        co_return out;
      }
      // Zero bytes mark the end of the body, so this is the successful way out of the loop.
      if (*got == 0) co_return out;
      out.piece_sizes.push_back(*got);
      out.body.append(buffer.data(), *got);
    }
  };
  return run(task(std::move(request), std::move(settings), limit, read, piece));
}

Request post(std::string url, std::string body) {
  return Request{
      .method = http::verb::post,
      .url = std::move(url),
      .headers = {{"content-type", "application/json; charset=utf-8"}, {"x-forwarded-for", "10.1.2.3"}},
      .body = std::move(body)};
}

// The mode sets which time limit governs the body: the whole-call limit, or the idle gap between
// reads.
Request get(std::string url, BodyMode mode = BodyMode::Whole) {
  return Request{.method = http::verb::get, .url = std::move(url), .mode = mode};
}

// Limits of two seconds for each phase, so that a call that hangs fails its test soon. Without a
// context only http URLs can work.
ClientSettings fast(std::shared_ptr<asio::ssl::context> tls = nullptr) {
  return ClientSettings{.tls = std::move(tls),
                        .timeouts = {.connect = 2000ms, .whole = 2000ms, .idle = 2000ms}};
}

// Packs the text as one complete gzip member. Joining two results gives a valid body of two
// members, which the decoder tests use.
std::string gzip(std::string_view text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // wrapper, matching what GzipDecoder expects.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after deflateInit2 because it depends on the stream's settings, the
  // wrapper included. With that much room a single deflate with Z_FINISH reaches Z_STREAM_END, so
  // no loop is needed.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound to the bytes really written; leftover zeros would
  // otherwise follow the member as if they were more data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text that compresses but not to nothing.
std::string sample_text(size_t size) {
  std::string s;
  // The second number varies from line to line (0, 919, 838 for i = 0, 1, 2), which keeps the
  // lines from being near copies. The text is the same on every run, and the resize below may cut
  // its last line short.
  for (size_t i = 0; s.size() < size; ++i)
    s += fmt::format("line {} of the sample, {}\n", i, i * 7919 % 1000);
  s.resize(size);
  return s;
}

// Cuts the string into pieces of n bytes, the last one shorter if need be: 10 bytes with n = 4
// give 4, 4 and 2. An empty string gives no pieces, and n must be above zero or the loop would not
// advance.
std::vector<std::string> split(const std::string& s, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

TEST(OutboundClientTest, SendsTheRequestAndReadsTheAnswer) {
  auto stub = StubService::plain([](const StubRequest&) {
    return StubAnswer::with_body(201, R"({"id":"q1"})", "content-type: application/json\r\n");
  });
  const Outcome out = call(post(stub->url("/api/share?x=1"), "{\n  \"q\": 1\n}"), fast());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.status, 201u);
  EXPECT_EQ(out.body, R"({"id":"q1"})");
  EXPECT_EQ(out.content_type, "application/json");

  const auto requests = stub->requests();
  ASSERT_EQ(requests.size(), 1u);
  const StubRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/share?x=1");
  EXPECT_EQ(r.body, "{\n  \"q\": 1\n}");
  // The JSON text is 12 bytes long, its two newlines and the two spaces of indentation included;
  // the client must send it unchanged.
  EXPECT_EQ(r.header("content-length"), "12");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("x-forwarded-for"), "10.1.2.3");
  // The port is part of the host header here because it is not the default one for http.
  EXPECT_EQ(r.header("host"), fmt::format("127.0.0.1:{}", stub->port()));
  EXPECT_EQ(r.header("accept-encoding"), "gzip");

  // A GET without a body declares no length.
  const Outcome got = call(get(stub->url()), fast());
  ASSERT_FALSE(got.error);
  const auto second = stub->requests().at(1);
  EXPECT_EQ(second.method, "GET");
  EXPECT_EQ(second.target, "/");
  EXPECT_FALSE(second.header("content-length"));
}

// Pins the boundary between success and failure: 399 is still handed back as a response, 400 is
// already an error. A redirect such as 302 comes back as it is and is not followed.
TEST(OutboundClientTest, StatusesFromFourHundredOnFailTheCall) {
  struct Case {
    unsigned status;
    bool fails;
  };
  for (const Case c :
       {Case{200, false}, Case{201, false}, Case{204, false}, Case{302, false}, Case{399, false},
        Case{400, true}, Case{404, true}, Case{500, true}, Case{599, true}}) {
    auto stub = StubService::plain([&](const StubRequest&) { return StubAnswer::with_body(c.status, "{}"); });
    const Outcome out = call(get(stub->url("/p")), fast());
    SCOPED_TRACE(c.status);
    if (c.fails) {
      ASSERT_TRUE(out.error);
      // status() is an optional, so this also fails if the error carries no status at all.
      EXPECT_EQ(out.error->status(), c.status);
      EXPECT_TRUE(out.error->is<OutboundError::Status>());
      EXPECT_NE(out.error->message().find(std::to_string(c.status)), std::string::npos);
    } else {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.status, c.status);
    }
  }
}

TEST(OutboundClientTest, InterimAnswersAreSkipped) {
  auto stub = StubService::plain([](const StubRequest&) {
    StubAnswer a = StubAnswer::with_body(200, "done");
    // The interim head and the final one sit in one string, so the start of the second can arrive
    // in the same read as the first. The client has to keep those bytes and parse on from there.
    a.head = "HTTP/1.1 103 Early Hints\r\nlink: </x>\r\n\r\n" + a.head;
    return a;
  });
  const Outcome out = call(get(stub->url()), fast());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, "done");
}

TEST(OutboundClientTest, AddressesThatCannotBeCalled) {
  // Covers a foreign scheme, missing hosts, text that is no URL, credentials before the host, and
  // port 0. Each must be reported as InvalidUrl and not as Connect, which shows that the address
  // itself was turned down.
  for (const std::string url : {"ftp://127.0.0.1/x", "http://", "not an address",
                                "http://user:pw@127.0.0.1:1/", "https:///path", "http://127.0.0.1:0/"}) {
    SCOPED_TRACE(url);
    const Outcome out = call(get(url), fast());
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->is<OutboundError::InvalidUrl>()) << out.error->message();
  }
}

TEST(OutboundClientTest, ARefusedConnectionFails) {
  uint16_t port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // nothing listens on that port when the call below is made and the connection is refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  const Outcome out = call(get(fmt::format("http://127.0.0.1:{}/", port)), fast());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is<OutboundError::Connect>()) << out.error->message();
  EXPECT_NE(out.error->message().find(fmt::format("127.0.0.1:{}", port)), std::string::npos);
}

// Holds the CAs and client contexts that the TLS tests share. They are static because creating
// them for each test would be slow; tests must treat them as read-only, since a change would reach
// the tests that run later.
class OutboundTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new KeyPair(testing::make_ca("skelvorn test CA"));
    other_ca_ = new KeyPair(testing::make_ca("some other CA"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete contexts_;
  }
  // Filling a context with the bundle is slow under the sanitizers: one
  // per trust setting for the whole suite.
  static std::shared_ptr<asio::ssl::context> trusting(const KeyPair* ca) {
    if (contexts_ == nullptr) contexts_ = new std::map<const KeyPair*, std::shared_ptr<asio::ssl::context>>;
    // The key is the CA's address, with null standing for the bundle alone. A first lookup inserts
    // an empty slot, which is filled below; later lookups return the same context.
    auto& slot = (*contexts_)[ca];
    if (!slot) {
      auto context = make_client_tls_context(ca != nullptr ? ca->certificate_pem : "");
      EXPECT_TRUE(context) << context.error();
      slot = *context;
    }
    return slot;
  }
  static inline KeyPair* ca_ = nullptr;
  static inline KeyPair* other_ca_ = nullptr;
  static inline std::map<const KeyPair*, std::shared_ptr<asio::ssl::context>>* contexts_ = nullptr;
};

TEST_F(OutboundTlsTest, TheEmbeddedBundleIsReadable) {
  const auto context = make_client_tls_context();
  ASSERT_TRUE(context) << context.error();
  // Both the store and the object list are borrowed from the context, so neither is freed here and
  // `context` must outlive their use.
  X509_STORE* store = SSL_CTX_get_cert_store((*context)->native_handle());
  // Debian's bundle holds well over a hundred roots.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
  // A damaged extra CA has to fail the whole context. If it were skipped, the mistake would only
  // show later as failed handshakes.
  EXPECT_FALSE(
      make_client_tls_context("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
}

TEST_F(OutboundTlsTest, TheCertificateMustChainToATrustedRootAndNameTheHost) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // of the stub's certificate
    const KeyPair* issuer;
    const KeyPair* trusted;  // the added CA, none for the bundle alone
    bool by_name;            // call "localhost" rather than 127.0.0.1
    bool succeeds;
    // The server name the stub should have seen, compared only where the call succeeds. It is
    // empty for a call by address, since SNI carries names only.
    std::string sni;
  };
  // Each failing row differs from the first row in one respect only, so its failure has one cause:
  // the trusted CA, the issuer, the certificate's names, or the way the host is addressed. The
  // pattern "local*" covers the text "localhost" and must still be refused.
  const std::vector<Case> cases = {
      {"by name", {"DNS:localhost"}, ca_, ca_, true, true, "localhost"},
      {"by address, no SNI", {"IP:127.0.0.1"}, ca_, ca_, false, true, ""},
      {"bundle alone does not know the test CA", {"DNS:localhost"}, ca_, nullptr, true, false, ""},
      {"another CA", {"DNS:localhost"}, other_ca_, ca_, true, false, ""},
      {"name mismatch", {"DNS:service.example"}, ca_, ca_, true, false, ""},
      {"address mismatch", {"DNS:localhost"}, ca_, ca_, false, false, ""},
      {"partial wildcard", {"DNS:local*"}, ca_, ca_, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubService::tls([](const StubRequest&) { return StubAnswer::with_body(200, "secret"); },
                                 testing::issue_server_certificate(*c.issuer, c.names));
    const Outcome out =
        call(get(c.by_name ? stub->url_by_name("/x") : stub->url("/x")), fast(trusting(c.trusted)));
    if (c.succeeds) {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.body, "secret");
      ASSERT_EQ(stub->requests().size(), 1u);
      EXPECT_EQ(stub->requests()[0].sni, c.sni);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->is<OutboundError::Tls>()) << out.error->message();
      // This is OpenSSL's wording for a rejected certificate. Checking it keeps a handshake that
      // broke for some other reason from passing as a correct refusal.
      EXPECT_NE(out.error->message().find("certificate verify failed"), std::string::npos)
          << out.error->message();
      // The handshake comes before any HTTP, so the request and its headers must not have reached
      // a server whose certificate was refused.
      EXPECT_TRUE(stub->requests().empty());
    }
  }
}

TEST_F(OutboundTlsTest, HttpsWithoutAContextFails) {
  auto stub = StubService::tls([](const StubRequest&) { return StubAnswer::with_body(200, ""); },
                               testing::issue_server_certificate(*ca_, {"IP:127.0.0.1"}));
  const Outcome out = call(get(stub->url()), fast(nullptr));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is<OutboundError::Tls>());
}

TEST_F(OutboundTlsTest, AStreamedBodyOverTls) {
  const std::string text = sample_text(50'000);
  auto stub =
      StubService::tls([&](const StubRequest&) { return StubAnswer::chunked(200, split(text, 3000)); },
                       testing::issue_server_certificate(*ca_, {"IP:127.0.0.1"}));
  // The limit of 0 has no effect, because piecewise reading does not use it. The 50,000 bytes
  // arrive as 17 chunks, 16 of 3,000 bytes and one of 2,000, which need not line up with the
  // 4,096-byte read buffer.
  const Outcome out = call(get(stub->url(), BodyMode::Streamed), fast(trusting(ca_)), 0, Read::Pieces);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.body, text);
}

TEST(OutboundClientTest, GzipBodiesAreDecodedAsTheyArrive) {
  const std::string text = sample_text(200'000);
  const std::string packed = gzip(text);
  // Makes sure the sample really shrinks, so that decoding has to produce far more bytes than it
  // takes in.
  ASSERT_LT(packed.size(), text.size() / 3);
  struct Case {
    const char* what;
    StubAnswer answer;
    std::string expected;
    bool fails;
  };
  // Chunks of 7 bytes split even the 10-byte gzip header, and that row also varies the case and
  // spacing of the encoding header. In the "cut short" row the HTTP body is complete for its
  // declared length and only the gzip member is unfinished, so the error must come from the
  // decoder's state and not from the connection.
  const std::vector<Case> cases = {
      {"with length", StubAnswer::with_body(200, packed, "content-encoding: gzip\r\n"), text, false},
      {"chunked, small pieces", StubAnswer::chunked(200, split(packed, 7), "Content-Encoding:  GZIP \r\n"),
       text, false},
      {"two members",
       StubAnswer::with_body(200, gzip("first ") + gzip("second"), "content-encoding: gzip\r\n"),
       "first second", false},
      {"empty member", StubAnswer::with_body(200, gzip(""), "content-encoding: gzip\r\n"), "", false},
      {"not gzip at all", StubAnswer::with_body(200, "plain words", "content-encoding: gzip\r\n"), "", true},
      {"cut short",
       StubAnswer::with_body(200, packed.substr(0, packed.size() / 2), "content-encoding: gzip\r\n"), "",
       true},
      {"other encodings pass as sent", StubAnswer::with_body(200, "br-bytes", "content-encoding: br\r\n"),
       "br-bytes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Read read : {Read::Whole, Read::Pieces}) {
      auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
      // With a buffer of 1,000 bytes the 200,000-byte sample takes at least 200 reads, so decoded
      // output has to carry over from one read to the next.
      const Outcome out = call(get(stub->url()), fast(), 10 * 1024 * 1024, read, 1000);
      if (c.fails) {
        ASSERT_TRUE(out.error);
        EXPECT_TRUE(out.error->is<OutboundError::Transfer>()) << out.error->message();
      } else {
        ASSERT_FALSE(out.error) << out.error->message();
        EXPECT_EQ(out.body, c.expected);
        for (const size_t n : out.piece_sizes) EXPECT_LE(n, 1000u);
      }
    }
  }
}

TEST(OutboundClientTest, GzipDecoderByteByByte) {
  // One byte in and out at a time: every state of the decoder between two
  // calls, the output still held inside zlib included.
  const std::string text = std::string(5000, 'a') + sample_text(3000);
  // The run of 5,000 equal letters packs into long matches, where one input byte can yield many
  // output bytes. The second member makes the decoder reset itself in the middle of the input.
  const std::string packed = gzip(text) + gzip("tail");
  GzipDecoder decoder;
  std::string out;
  size_t fed = 0;
  char c = 0;
  // The bound turns a decoder that stops making progress into a failed comparison below and not an
  // endless loop. The 8,004 bytes of output need far fewer rounds.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    if (decoder.needs_input()) {
      // Leaves only when the decoder asks for input and none is left. Stopping as soon as the last
      // byte is fed would lose output still held inside zlib.
      if (fed == packed.size()) break;
      // The decoder keeps a pointer to the fed byte and does not copy it; `packed` stays unchanged
      // for the whole loop, so the pointer remains valid.
      decoder.feed(std::span<const char>(packed.data() + fed, 1));
      ++fed;
    }
    auto n = decoder.decode(std::span<char>(&c, 1));
    ASSERT_TRUE(n) << n.error();
    // A count of 0 is normal, for instance while the bytes of a gzip header go in.
    if (*n == 1) out += c;
  }
  EXPECT_EQ(out, text + "tail");
  EXPECT_TRUE(decoder.at_member_end());
}

TEST(OutboundClientTest, BodiesOverTheLimitAreRefused) {
  // 10 × 1024 × 1024 is 10,485,760, the number the error message below must show.
  constexpr size_t kLimit = 10 * 1024 * 1024;
  const std::string exact(kLimit, 'x');
  const std::string over(kLimit + 1, 'x');
  const std::string eleven(11 * 1024 * 1024, 'y');
  struct Case {
    const char* what;
    StubAnswer answer;
    bool fits;
  };
  // The rows exceed the limit in different ways. A declared length can be refused before reading;
  // the chunked body declares none, so it must be caught while reading, at the 161st chunk of 64
  // KiB, as 160 fill the limit exactly. The gzip body declares only its small packed size, so the
  // limit has to count decoded bytes.
  const std::vector<Case> cases = {
      {"exactly the limit", StubAnswer::with_body(200, exact), true},
      {"one byte over, declared", StubAnswer::with_body(200, over), false},
      {"11 MiB, chunked", StubAnswer::chunked(200, split(eleven, 64 * 1024)), false},
      {"11 MiB unpacked from a small gzip body",
       StubAnswer::with_body(200, gzip(eleven), "content-encoding: gzip\r\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
    // The limit is what is tested, not the time: a 10 MiB body through the
    // sanitized client on a loaded machine can take longer than fast()'s 2 s.
    ClientSettings settings = fast();
    settings.timeouts.whole = 30000ms;
    settings.timeouts.idle = 30000ms;
    const Outcome out = call(get(stub->url()), settings, kLimit);
    if (c.fits) {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.body.size(), kLimit);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->is<OutboundError::BodyTooLarge>()) << out.error->message();
      EXPECT_EQ(out.error->message(), "response body larger than 10485760 bytes");
    }
  }
}

TEST(OutboundClientTest, ConnectionsClosedEarly) {
  struct Case {
    const char* what;
    StubAnswer answer;
  };
  StubAnswer no_head;
  StubAnswer half = StubAnswer::with_body(200, std::string(100, 'x'));
  // The head was built for 100 bytes and stays as it is, so the connection ends 50 bytes short of
  // the declared length.
  half.pieces[0].resize(50);
  StubAnswer chunked_cut = StubAnswer::chunked(200, {"data: one\n\n", "data: two\n\n"});
  chunked_cut.pieces.pop_back();  // no last chunk
  const std::vector<Case> cases = {{"before the head", no_head},
                                   {"half of a declared body", half},
                                   {"chunked without its end", chunked_cut}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Read read : {Read::Whole, Read::Pieces}) {
      auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
      const Outcome out = call(get(stub->url(), BodyMode::Streamed), fast(), 1024, read);
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->is<OutboundError::Transfer>()) << out.error->message();
      // The text tells a connection that ended too soon from other transfer failures. A cut body
      // must never pass for a complete one, whichever way it is read.
      EXPECT_NE(out.error->message().find("connection closed before"), std::string::npos);
    }
  }
}

TEST(OutboundClientTest, ABodyEndingWithTheConnectionIsWhole) {
  auto stub = StubService::plain([](const StubRequest&) {
    StubAnswer a;
    // With neither a length nor chunked encoding, HTTP/1.1 lets the close of the connection mark
    // the end of the body. The same close is an error in the test above, where the framing
    // promised more.
    a.head = "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n";
    a.pieces = {"one ", "two"};
    return a;
  });
  const Outcome out = call(get(stub->url()), fast());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.body, "one two");
}

TEST(OutboundClientTest, EveryWaitIsBounded) {
  // Each case gives the phases before the one it tests a limit that a loaded
  // machine leaves ample (connecting and the head within the whole-call limit
  // share its clock), and the peer outlasts the tested limit by waiting, so
  // only that limit can run out, whatever the scheduling.
  constexpr auto kAmple = 3000ms;
  // Long enough not to run out during a test; used for the limits and delays that are not meant to
  // decide a case.
  constexpr auto kNever = 60000ms;
  // Builds a chunked body of `count` five-byte pieces with a pause between them. 61 pieces have 60
  // gaps of 100 ms, about 6 s against a whole-call limit of 3 s; 41 pieces have 40 gaps, about 4
  // s, which outlasts that limit while each gap stays far below the idle one.
  auto slow_pieces = [](std::chrono::milliseconds gap, int count) {
    StubAnswer a = StubAnswer::chunked(200, std::vector<std::string>(count, "tick\n"));
    a.between_pieces = gap;
    return a;
  };
  StubAnswer late_head = StubAnswer::with_body(200, "{}");
  late_head.before_head = kNever;
  StubAnswer hang;
  hang.hang = true;
  StubAnswer stalls = StubAnswer::chunked(200, {"first\n"});
  // Removes the closing chunk, and hold_open keeps the connection up, so the client sees neither
  // an end nor a close and only the idle limit can stop its wait.
  stalls.pieces.pop_back();
  stalls.hold_open = true;
  struct Case {
    const char* what;
    StubAnswer answer;
    BodyMode mode;
    Timeouts timeouts;
    bool times_out;
    // Part of the phase the error must name, which shows that the right wait ran out and not
    // merely some wait.
    const char* during;
    size_t body_size = 0;
  };
  auto limits = [&](std::chrono::milliseconds whole, std::chrono::milliseconds idle) {
    return Timeouts{.connect = kNever, .whole = whole, .idle = idle};
  };
  const std::vector<Case> cases = {
      {"no head ever", hang, BodyMode::Whole, limits(kAmple, kNever), true, "waiting for the response"},
      {"head too late", late_head, BodyMode::Whole, limits(kAmple, kNever), true, "waiting for the response"},
      // Progress does not extend the whole-call limit: the body needs twice it.
      {"whole body too slow", slow_pieces(100ms, 61), BodyMode::Whole, limits(kAmple, kNever), true,
       "reading the body"},
      // Outlasts the whole-call limit; each gap is far below the idle limit.
      {"stream slower than the whole-call limit, each gap short", slow_pieces(100ms, 41), BodyMode::Streamed,
       limits(kAmple, kAmple), false, "", 41 * 5},
      {"stream stalls", stalls, BodyMode::Streamed, limits(kNever, 1000ms), true, "reading the body"},
      {"no head ever, streamed", hang, BodyMode::Streamed, limits(kAmple, kNever), true,
       "waiting for the response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stub = StubService::plain([&](const StubRequest&) { return c.answer; });
    // Reads in pieces even for BodyMode::Whole, so the whole-call limit must hold across separate
    // read_some calls. The size limit passed here plays no part in such reads.
    const Outcome out =
        call(get(stub->url(), c.mode), ClientSettings{.timeouts = c.timeouts}, 1 << 20, Read::Pieces);
    if (c.times_out) {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->is<OutboundError::TimedOut>()) << out.error->message();
      EXPECT_NE(out.error->message().find(c.during), std::string::npos) << out.error->message();
    } else {
      ASSERT_FALSE(out.error) << out.error->message();
      EXPECT_EQ(out.body.size(), c.body_size);
    }
  }
}

TEST_F(OutboundTlsTest, AHandshakeThatNeverStartsHitsTheConnectLimit) {
  // Resolving and connecting to the mute peer must fit in the connect limit
  // on a loaded machine too, so that the handshake is what runs out.
  auto stub = StubService::mute();
  // Only the connect limit is short enough to run out. It covers resolving, connecting and the
  // handshake together, so the check on the message is what proves that the handshake was the
  // phase that stalled.
  const Timeouts t{.connect = 3000ms, .whole = 60000ms, .idle = 60000ms};
  const Outcome out = call(get(fmt::format("https://127.0.0.1:{}/", stub->port())),
                           ClientSettings{.tls = trusting(ca_), .timeouts = t});
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->is<OutboundError::TimedOut>()) << out.error->message();
  EXPECT_NE(out.error->message().find("TLS handshake"), std::string::npos);
}

}  // namespace
}  // namespace server::outbound::tests::client_test
