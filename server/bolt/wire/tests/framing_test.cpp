#include <chrono>
#include <cstdint>
#include <deque>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/util/try.h"
#include "server/bolt/wire/chunk_stream.h"
#include "server/bolt/wire/message_reader.h"

namespace server::bolt::wire::tests::framing_test {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

Bytes chunked(const Bytes& message) {
  Bytes out;
  append_chunked(out, message);
  return out;
}

// Feeds `wire` in pieces of `step` bytes and collects the messages.
ServerResult<std::vector<Bytes>> read_all(const Bytes& wire, size_t step) {
  MessageReader reader;
  std::vector<Bytes> messages;
  size_t at = 0;
  while (at < wire.size()) {
    const size_t n = std::min(step, wire.size() - at);
    size_t used = 0;
    while (used < n) {
      const size_t taken = TRY(reader.feed(std::span<const uint8_t>(wire.data() + at + used, n - used)));
      used += taken;
      if (reader.has_message()) messages.push_back(reader.take_message());
    }
    at += n;
  }
  EXPECT_TRUE(reader.between_messages());
  return messages;
}

TEST(Framing, ChunkLayoutOfMessagesAroundTheChunkLimit) {
  EXPECT_EQ(chunked({}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(chunked({0xB1, 0x70, 0xA0}), (Bytes{0x00, 0x03, 0xB1, 0x70, 0xA0, 0x00, 0x00}));
  const Bytes b65535 = chunked(pattern(65535));
  ASSERT_EQ(b65535.size(), 65535u + 4);
  EXPECT_EQ(b65535[0], 0xFF);
  EXPECT_EQ(b65535[1], 0xFF);
  const Bytes b65536 = chunked(pattern(65536));
  ASSERT_EQ(b65536.size(), 65536u + 6);
  EXPECT_EQ((Bytes(b65536.begin() + 65537, b65536.begin() + 65539)), (Bytes{0x00, 0x01}));
  EXPECT_EQ(b65536[65539], pattern(65536).back());
  EXPECT_EQ((Bytes(b65536.end() - 2, b65536.end())), (Bytes{0x00, 0x00}));
}

TEST(Framing, ReaderReassemblesEverySplit) {
  const std::vector<Bytes> messages = {Bytes{}, Bytes{0x01}, pattern(65535), pattern(65536),
                                       Bytes{0xB0, 0x0F}};
  Bytes wire;
  for (const Bytes& m : messages) append_chunked(wire, m);
  // Chunks of arbitrary size written by a peer, including a 1-byte chunk.
  const Bytes odd = {0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC, 0x00, 0x00};
  wire.insert(wire.end(), odd.begin(), odd.end());
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8192}, wire.size()}) {
    SCOPED_TRACE(step);
    auto got = read_all(wire, step);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), messages.size() + 1);
    for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ((*got)[i], messages[i]) << i;
    EXPECT_EQ(got->back(), (Bytes{0xAA, 0xBB, 0xCC}));
  }
}

// A size-0 chunk ends a message: what follows it is the next one, and an
// end marker with nothing before it is an empty message.
TEST(Framing, ZeroSizeChunkEndsTheMessage) {
  const Bytes wire = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00};
  auto got = read_all(wire, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Bytes>{{0x01}, {}, {0x02}}));
}

// A message up to the limit passes whole; one past it is read to its end
// marker and dropped (oversized, empty), whatever the splits, and the next
// message is read as usual; one that goes on past the skipping bound fails.
TEST(Framing, MessagesPastTheLimitAreDroppedToTheirEnd) {
  const Bytes at_limit = pattern(kMaxMessageSize);
  const Bytes wire = chunked(at_limit);
  auto got = read_all(wire, 1 << 20);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front(), at_limit);

  // The limit filled, then one more byte; then a small message.
  Bytes over(wire.begin(), wire.end() - 2);
  over.insert(over.end(), {0x00, 0x01, 0x5A, 0x00, 0x00});
  append_chunked(over, Bytes{0xB0, 0x0F});
  for (size_t step : {size_t{65'537}, size_t{1} << 20, over.size()}) {
    SCOPED_TRACE(step);
    MessageReader reader;
    std::vector<std::pair<Bytes, bool>> seen;  // message, oversized
    for (size_t at = 0; at < over.size();) {
      const size_t n = std::min(step, over.size() - at);
      auto taken = reader.feed(std::span<const uint8_t>(over.data() + at, n));
      ASSERT_TRUE(taken) << taken.error().message();
      at += *taken;
      if (*taken < n || reader.has_message()) {
        ASSERT_TRUE(reader.has_message());
        EXPECT_FALSE(reader.between_messages());
        const bool oversized = reader.oversized();
        seen.emplace_back(reader.take_message(), oversized);
      } else {
        EXPECT_FALSE(reader.between_messages());
      }
    }
    EXPECT_TRUE(reader.between_messages());
    EXPECT_EQ(seen, (std::vector<std::pair<Bytes, bool>>{{Bytes{}, true}, {Bytes{0xB0, 0x0F}, false}}));
  }

  // Full chunks without an end marker: dropped up to the bound, then refused.
  const Bytes full_chunk = [] {
    Bytes c{0xFF, 0xFF};
    c.resize(2 + kMaxChunkSize, 0x11);
    return c;
  }();
  MessageReader reader;
  size_t fed = 0;
  ServerResult<size_t> r = 0;
  while (fed <= kMaxSkippedSize + kMaxMessageSize && (r = reader.feed(full_chunk))) {
    ASSERT_EQ(*r, full_chunk.size());
    fed += kMaxChunkSize;
  }
  ASSERT_FALSE(r);
  // Refused on the chunk that would take the dropped bytes past the bound.
  EXPECT_LE(fed, kMaxSkippedSize);
  EXPECT_GT(fed + kMaxChunkSize, kMaxSkippedSize);
  EXPECT_EQ(r.error().message(), "protocol error: message exceeds maximum size of 16777216 bytes");
}

// A taken message's buffer handed back holds the next message when it is
// small and the next message has not begun; the messages read are the same
// either way, whatever the splits.
TEST(Framing, ASmallBufferHandedBackHoldsTheNextMessage) {
  struct Case {
    size_t handed;      // the capacity handed back
    size_t next;        // the next message's size
    size_t fed_before;  // bytes of the next message fed before the hand-back
    bool kept;          // whether the next message lands in that buffer
  };
  const Case cases[] = {
      {kKeptBufferBytes, 100, 0, true},
      {kKeptBufferBytes, kKeptBufferBytes, 0, true},
      {kKeptBufferBytes, kKeptBufferBytes + 1, 0, false},  // outgrown: moved to a larger one
      {kKeptBufferBytes + 1, 100, 0, false},               // too large to keep
      {64, 100, 0, false},                                 // outgrown
      {64, 10, 1, false},                                  // the next message had begun
      {64, 10, 4, false},
      {0, 10, 0, false},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << c.handed << " handed, " << c.next << " next, " << c.fed_before
                                      << " fed before, step " << step);
      const Bytes message = pattern(c.next);
      const Bytes wire = chunked(message);
      MessageReader reader;
      size_t at = 0;
      const auto feed = [&](size_t until) {
        while (at < until && !reader.has_message()) {
          auto taken = reader.feed(std::span<const uint8_t>(wire.data() + at, std::min(step, until - at)));
          ASSERT_TRUE(taken) << taken.error().message();
          at += *taken;
        }
      };
      feed(c.fed_before);
      Bytes handed;
      handed.reserve(c.handed);
      handed.assign(c.handed / 2, 0xEE);  // what the earlier message left in it
      const auto buffer = reinterpret_cast<uintptr_t>(handed.data());
      reader.reuse(std::move(handed));
      feed(wire.size());
      ASSERT_TRUE(reader.has_message());
      const Bytes got = reader.take_message();
      EXPECT_EQ(got, message);
      if (c.handed > 0) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(got.data()) == buffer, c.kept);
      }
      EXPECT_TRUE(reader.between_messages());
    }
  }
}

// A charge that holds at most `limit` bytes and notes the most it held.
class LimitedCharge final : public MessageCharge {
 public:
  explicit LimitedCharge(uint64_t limit) : limit_(limit) {}
  ServerResult<void> hold_message(uint64_t total) override {
    if (total > limit_) return std::unexpected(ServerError::packstream("no room"));
    held = total;
    peak = std::max(peak, total);
    return {};
  }
  uint64_t held = 0;
  uint64_t peak = 0;

 private:
  uint64_t limit_;
};

// A message's buffer is charged as it grows past the uncharged size, the
// old buffer and the new one both while the bytes move, and the charge goes
// on holding what the taken message keeps. A charge that refuses room turns
// the rest of the message into bytes read and dropped, gives back what it
// held, and the next message (with a charge of its own) is read as usual,
// whatever the splits.
TEST(Framing, AMessagesBufferIsChargedAsItGrowsAndARefusalDropsIt) {
  const Bytes small = {0xB0, 0x0F};
  struct Case {
    size_t size;
    uint64_t limit;
    bool refused;
  };
  const Case cases[] = {
      {kUnchargedMessageBytes, 0, false},   // small enough to go uncharged
      {200'000, uint64_t{1} << 20, false},  // fits with the growth's two buffers
      {200'000, 300'000, true},             // the bytes fit, their growth does not
      {kMaxMessageSize, uint64_t{24} << 20, false},
      {kMaxMessageSize, uint64_t{16} << 20, true},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{4'096}, size_t{65'537}, size_t{1} << 22}) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes, limit " << c.limit << ", step " << step);
      const Bytes message = pattern(c.size);
      Bytes wire = chunked(message);
      append_chunked(wire, small);
      MessageReader reader;
      LimitedCharge first(c.limit);
      LimitedCharge second(c.limit);
      reader.set_charge(&first);
      std::vector<Bytes> got;
      std::vector<bool> refused;
      for (size_t at = 0; at < wire.size();) {
        const size_t n = std::min(step, wire.size() - at);
        auto taken = reader.feed(std::span<const uint8_t>(wire.data() + at, n));
        ASSERT_TRUE(taken) << taken.error().message();
        at += *taken;
        if (!reader.has_message()) continue;
        refused.push_back(reader.refused());
        EXPECT_FALSE(reader.oversized());
        got.push_back(reader.take_message());
        if (got.size() == 1) {
          EXPECT_EQ(first.held, c.refused || c.size <= kUnchargedMessageBytes ? 0 : got[0].capacity());
          reader.set_charge(&second);
        }
      }
      EXPECT_TRUE(reader.between_messages());
      EXPECT_EQ(refused, (std::vector<bool>{c.refused, false}));
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], c.refused ? Bytes{} : message);
      EXPECT_EQ(got[1], small);
      EXPECT_EQ(second.peak, 0u);
      if (c.size > kUnchargedMessageBytes) {
        EXPECT_GT(first.peak, c.refused ? 0 : c.size);
      }
    }
  }
}

// A byte source for the coroutine side: hands out the scripted bytes at most
// `read_size` at a time, then reports the end of the stream (or `read_error`).
// As a sink it takes at most `write_size` bytes per write; the write numbered
// `fail_write` fails with `write_error`, or takes 0 bytes when that is empty.
class ScriptStream {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit ScriptStream(asio::io_context& io) : io_(io) {}

  executor_type get_executor() { return io_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buffers](auto handler) {
          size_t n = std::min({read_size, input.size() - read_at, asio::buffer_size(buffers)});
          boost::system::error_code ec;
          if (n == 0) ec = read_error ? *read_error : asio::error::eof;
          asio::buffer_copy(buffers, asio::buffer(input.data() + read_at, n));
          read_at += n;
          asio::post(io_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buffers](auto handler) {
          boost::system::error_code ec;
          size_t n = std::min(write_size, asio::buffer_size(buffers));
          if (writes++ == fail_write) {
            n = 0;
            if (write_error) ec = *write_error;
          }
          const size_t old = output.size();
          output.resize(old + n);
          asio::buffer_copy(asio::buffer(output.data() + old, n), buffers);
          asio::post(io_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token);
  }

  Bytes input;
  size_t read_at = 0;
  size_t read_size = SIZE_MAX;
  std::optional<boost::system::error_code> read_error;
  Bytes output;
  size_t write_size = SIZE_MAX;
  size_t writes = 0;
  size_t fail_write = SIZE_MAX;
  std::optional<boost::system::error_code> write_error;

 private:
  asio::io_context& io_;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  io.restart();
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}

TEST(ChunkStream, WritesEveryMessageThroughAOneBytePerCallWriter) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}}) {
    asio::io_context io;
    ScriptStream stream(io);
    stream.write_size = 1;
    const Bytes message = pattern(size);
    auto r = run(io, write_chunked(stream, message));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(stream.output, chunked(message));
  }
}

TEST(ChunkStream, AWriteTakingNothingOrFailingEndsTheWrite) {
  // A 2-chunk message written 4,096 bytes at a time: writes 0 and 17 are the
  // chunk sizes, 1 and 18 the first piece of each payload, 19 the end marker.
  const Bytes message = pattern(65536);
  for (size_t fail : {size_t{0}, size_t{1}, size_t{5}, size_t{17}, size_t{18}, size_t{19}}) {
    for (bool with_error : {false, true}) {
      SCOPED_TRACE(fail);
      asio::io_context io;
      ScriptStream stream(io);
      stream.write_size = 4096;
      stream.fail_write = fail;
      if (with_error) stream.write_error = asio::error::connection_reset;
      auto r = run(io, write_chunked(stream, message));
      ASSERT_FALSE(r);
      ASSERT_TRUE(r.error().is<ServerError::Io>());
      const IoError& io_error = r.error().get_if<ServerError::Io>()->error;
      if (with_error) {
        EXPECT_EQ(io_error.kind(), IoError::Kind::ConnectionReset);
      } else {
        EXPECT_EQ(io_error.kind(), IoError::Kind::WriteZero);
        EXPECT_EQ(r.error().message(), "I/O error: write zero");
      }
      EXPECT_EQ(stream.writes, fail + 1);
    }
  }
}

TEST(ChunkStream, ReadsMessagesOneByteAtATimeAndTellsHowTheStreamEnded) {
  asio::io_context io;
  ScriptStream stream(io);
  append_chunked(stream.input, pattern(70000));
  append_chunked(stream.input, Bytes{});
  append_chunked(stream.input, Bytes{0x42});
  stream.input.insert(stream.input.end(), {0x00, 0x05, 0x01});  // cut inside a chunk
  stream.read_size = 1;
  ChunkReader<ScriptStream> reader(stream);
  auto first = run(io, reader.read_message());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, pattern(70000));
  auto empty = run(io, reader.read_message());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto third = run(io, reader.read_message());
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, Bytes{0x42});
  EXPECT_TRUE(reader.between_messages());
  auto cut = run(io, reader.read_message());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<ServerError::ConnectionClosed>());
  EXPECT_FALSE(reader.between_messages());
}

TEST(ChunkStream, ReadFailuresBecomeTheirErrors) {
  {
    asio::io_context io;
    ScriptStream stream(io);
    ChunkReader<ScriptStream> reader(stream);
    auto r = run(io, reader.read_message());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<ServerError::ConnectionClosed>());
  }
  {
    asio::io_context io;
    ScriptStream stream(io);
    stream.input = {0x00};
    stream.read_error = asio::error::connection_reset;
    ChunkReader<ScriptStream> reader(stream);
    auto r = run(io, reader.read_message());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<ServerError::Io>());
    EXPECT_EQ(r.error().source()->kind(), IoError::Kind::ConnectionReset);
  }
  {
    asio::io_context io;
    ScriptStream stream(io);
    append_chunked(stream.input, pattern(kMaxMessageSize));
    stream.input.resize(stream.input.size() - 2);  // no end marker: the message goes on
    stream.input.insert(stream.input.end(), {0x00, 0x01, 0x00, 0x00, 0x00});
    append_chunked(stream.input, Bytes{0xB0, 0x0F});
    ChunkReader<ScriptStream> reader(stream);
    auto r = run(io, reader.read_message());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(reader.oversized());
    auto next = run(io, reader.read_message());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, (Bytes{0xB0, 0x0F}));
    EXPECT_FALSE(reader.oversized());
  }
}

// On a real socket: the peer sends a message, and closes while the reader
// waits for bytes of the next one. Once that wait has seen the end, every
// later read says so at once; reading the socket again would wait for ever
// (its end was reported once), which kept a connection whose client had
// gone, and what its session held, alive.
TEST(ChunkStream, AfterTheEndEveryLaterReadTellsItAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket served = acceptor.accept();
  const Bytes message = chunked(Bytes{0xB0, 0x0F});
  asio::write(client, asio::buffer(message));

  ChunkReader<asio::ip::tcp::socket> reader(served);
  std::vector<std::string> seen;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto closed = [](const ServerError& e) { return e.is<ServerError::ConnectionClosed>(); };
        auto first = co_await reader.read_message();
        seen.push_back(first && *first == Bytes{0xB0, 0x0F} ? "message" : "no message");
        // Runs once the wait below has begun.
        asio::post(io, [&] { client.close(); });
        for (int i = 0; i < 2; ++i) {
          auto waited = co_await reader.await_bytes();
          seen.push_back(!waited && closed(waited.error()) ? "closed" : "not closed");
          auto next = co_await reader.read_message();
          seen.push_back(!next && closed(next.error()) ? "closed" : "not closed");
        }
        done = true;
      },
      asio::detached);
  // Bounded only so that a fault ends the test instead of hanging it.
  io.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{"message", "closed", "closed", "closed", "closed"}));
}

}  // namespace
}  // namespace server::bolt::wire::tests::framing_test
