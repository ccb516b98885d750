#include "server/http/body.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/memory_accounting.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_room.h"

namespace server::http::tests::body_test {
namespace {

namespace asio = boost::asio;

constexpr size_t kMiB = 1 << 20;

// A body that hands out the given pieces, one per read (split further when
// the reader asks for less), then ends or fails; it counts the reads.
class ScriptedBody final : public RequestBody {
 public:
  ScriptedBody(std::vector<std::string> pieces, std::optional<uint64_t> declared,
               std::optional<std::string> failure)
      : pieces_(pieces.begin(), pieces.end()), declared_(declared), failure_(std::move(failure)) {}

  asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<char> buffer) override {
    ++reads;
    if (pieces_.empty()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return size_t{0};
    }
    EXPECT_FALSE(buffer.empty());
    const std::string& piece = pieces_.front();
    const size_t n = std::min(piece.size() - at_, buffer.size());
    std::copy_n(piece.data() + at_, n, buffer.data());
    at_ += n;
    if (at_ == piece.size()) {
      pieces_.pop_front();
      at_ = 0;
    }
    co_return n;
  }
  std::optional<uint64_t> declared_length() const override { return declared_; }

  size_t reads = 0;

 private:
  std::deque<std::string> pieces_;
  size_t at_ = 0;  // into the first piece
  std::optional<uint64_t> declared_;
  std::optional<std::string> failure_;
};

// Some bytes that differ from place to place, so that a piece put in the
// wrong place shows.
std::string bytes(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 61));
  return out;
}

// The body `text`, sent in pieces of at most a MiB, read with read_body;
// the reads it took go to `reads`.
std::expected<BodyText, Response> read(const std::string& text, std::optional<uint64_t> declared,
                                       std::optional<uint64_t> limit, size_t* reads = nullptr) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += kMiB) pieces.push_back(text.substr(at, kMiB));
  ScriptedBody body(pieces, declared, std::nullopt);
  Request request(Protocol::Http1, "POST", "/", Headers{}, body);
  request.body_limit = limit;
  asio::io_context io;
  auto done = asio::co_spawn(io, read_body(request), asio::use_future);
  io.run();
  if (reads != nullptr) *reads = body.reads;
  return done.get();
}

TEST(ReadBody, TheWholeBodyOrItsRefusal) {
  const std::string small = bytes(100, 'a');
  const std::string big = bytes(3 * kMiB + 17, 'A');
  const std::string limit_sized = bytes(2 * kMiB, '0');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::optional<uint64_t> declared;
    std::optional<uint64_t> limit;
    std::optional<std::string> failure;
    // The text read, or the refusal's status and text.
    std::optional<std::string> text;
    unsigned status = 0;
    std::string refusal;
  };
  std::vector<std::string> single_bytes;
  for (char c : small) single_bytes.emplace_back(1, c);
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  const std::vector<Case> cases = {
      {"empty, declared", {}, 0, 10, std::nullopt, "", 0, ""},
      {"empty, undeclared", {}, std::nullopt, std::nullopt, std::nullopt, "", 0, ""},
      {"a byte per read", single_bytes, small.size(), 1000, std::nullopt, small, 0, ""},
      {"a byte per read, undeclared", single_bytes, std::nullopt, 1000, std::nullopt, small, 0, ""},
      {"big, declared",
       {big.substr(0, 5), big.substr(5, kMiB), big.substr(5 + kMiB)},
       big.size(),
       512 * kMiB,
       std::nullopt,
       big,
       0,
       ""},
      {"big, undeclared, no limit", {big}, std::nullopt, std::nullopt, std::nullopt, big, 0, ""},
      // A declared length is the client's word: a shorter body is read as
      // it came (the transport judges the length), a longer one too.
      {"declared longer than sent", {big}, 5 * kMiB, 512 * kMiB, std::nullopt, big, 0, ""},
      {"declared shorter than sent", {big}, kMiB + 1, 512 * kMiB, std::nullopt, big, 0, ""},
      {"at the limit", {limit_sized}, std::nullopt, limit_sized.size(), std::nullopt, limit_sized, 0, ""},
      {"at the limit, declared",
       {limit_sized},
       limit_sized.size(),
       limit_sized.size(),
       std::nullopt,
       limit_sized,
       0,
       ""},
      {"a byte past the limit",
       {limit_sized, "x"},
       std::nullopt,
       limit_sized.size(),
       std::nullopt,
       std::nullopt,
       413,
       too_long},
      {"past the limit, declared shorter",
       {limit_sized, "xy"},
       10,
       limit_sized.size(),
       std::nullopt,
       std::nullopt,
       413,
       too_long},
      {"a zero limit", {"x"}, std::nullopt, 0, std::nullopt, std::nullopt, 413, too_long},
      {"failed on the way",
       {small, big},
       std::nullopt,
       std::nullopt,
       "connection closed",
       std::nullopt,
       400,
       "Failed to buffer the request body: connection closed"},
  };
  for (const Case& c : cases) {
    ScriptedBody body(c.pieces, c.declared, c.failure);
    Request request(Protocol::Http1, "POST", "/", Headers{}, body);
    request.body_limit = c.limit;
    asio::io_context io;
    auto done = asio::co_spawn(io, read_body(request), asio::use_future);
    io.run();
    auto got = done.get();
    if (c.text) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().body;
      EXPECT_EQ(got->size(), c.text->size()) << c.name;
      EXPECT_TRUE(got->view() == *c.text) << c.name;
      EXPECT_EQ(got->charged(), c.text->size()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().status, c.status) << c.name;
      EXPECT_EQ(got.error().body, c.refusal) << c.name;
    }
  }
}

TEST(ReadBody, ADeclaredLengthPastTheLimitIsRefusedBeforeAnyRead) {
  ScriptedBody body({"abc"}, 11, std::nullopt);
  Request request(Protocol::Http1, "POST", "/", Headers{}, body);
  request.body_limit = 10;
  asio::io_context io;
  auto done = asio::co_spawn(io, read_body(request), asio::use_future);
  io.run();
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 413u);
  EXPECT_EQ(body.reads, 0u);
}

TEST(ReadBody, LargeBodiesComeInLargePieces) {
  // A read asks for up to a MiB, so 16 MiB take about 16 reads, not one per
  // 16 KiB. A declared length is taken whole, once: finding the body's end
  // does not grow (and copy) the text again.
  const std::string big = bytes(16 * kMiB, 'k');
  for (const std::optional<uint64_t> declared :
       {std::optional<uint64_t>(big.size()), std::optional<uint64_t>()}) {
    ScriptedBody body({big}, declared, std::nullopt);
    Request request(Protocol::Http1, "POST", "/", Headers{}, body);
    request.body_limit = 512 * kMiB;
    asio::io_context io;
    auto done = asio::co_spawn(io, read_body(request), asio::use_future);
    io.run();
    auto got = done.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->view() == big);
    EXPECT_LE(body.reads, 24u) << (declared ? "declared" : "undeclared");
    if (declared) {
      EXPECT_LT(got->capacity(), big.size() + kMiB);
    }
  }
}

// A body is charged to the memory account queries charge, as it arrives,
// and given back when it is freed.
TEST(ReadBody, ABodyIsChargedWhileItIsHeld) {
  const std::string big = bytes(3 * kMiB + 5, 'c');
  const uint64_t before = cypher::frame::queries_memory_used();
  for (const std::optional<uint64_t> declared :
       {std::optional<uint64_t>(big.size()), std::optional<uint64_t>()}) {
    auto got = read(big, declared, 512 * kMiB);
    ASSERT_TRUE(got);
    EXPECT_EQ(cypher::frame::queries_memory_used(), before + big.size());
    EXPECT_EQ(got->charged(), big.size());
    // Room is taken in place: never twice the body.
    EXPECT_LT(got->capacity(), 2 * big.size());
    BodyText moved = std::move(*got);
    EXPECT_EQ(cypher::frame::queries_memory_used(), before + big.size());
    moved.reset();
    EXPECT_EQ(cypher::frame::queries_memory_used(), before);
  }
}

// Past the account a body never fits: 413 (from the declared length before
// anything is read). Past what is free of it now: 503 with retry-after,
// and nothing stays charged.
TEST(ReadBody, ABodyPastTheMemoryAccountIsRefused) {
  struct Limit {
    Limit() { core::set_memory_limit(40 * kMiB); }
    ~Limit() { core::set_memory_limit(0); }
  } limit;
  const uint64_t account = cypher::frame::queries_memory();
  ASSERT_EQ(account, 36 * kMiB);
  const uint64_t before = cypher::frame::queries_memory_used();
  const std::string past = bytes(37 * kMiB, 'p');
  const std::string never =
      "Failed to buffer the request body: larger than the memory the server has for "
      "requests (36.0 MB)";
  for (const std::optional<uint64_t> declared :
       {std::optional<uint64_t>(past.size()), std::optional<uint64_t>()}) {
    size_t reads = 0;
    auto got = read(past, declared, 512 * kMiB, &reads);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 413u);
    EXPECT_EQ(got.error().body, never);
    if (declared) {
      EXPECT_EQ(reads, 0u);
    }
    EXPECT_EQ(cypher::frame::queries_memory_used(), before);
  }
  // Others hold most of the account: a body that would fit alone waits.
  cypher::frame::MemoryBudget others(account);
  ASSERT_TRUE(others.charge(account - 8 * kMiB - cypher::frame::queries_memory_used()));
  const uint64_t held = cypher::frame::queries_memory_used();
  const std::string body = bytes(10 * kMiB, 'b');
  for (const std::optional<uint64_t> declared :
       {std::optional<uint64_t>(body.size()), std::optional<uint64_t>()}) {
    size_t reads = 0;
    auto got = read(body, declared, 512 * kMiB, &reads);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, 503u);
    EXPECT_EQ(got.error().headers.get("retry-after"), "1");
    EXPECT_EQ(got.error().body,
              "Failed to buffer the request body: the server's memory is in use; try again later");
    if (declared) {
      EXPECT_EQ(reads, 0u);
    }
    EXPECT_EQ(cypher::frame::queries_memory_used(), held);
  }
  // Once they give it back, it fits.
  others.release(account);
  auto got = read(body, body.size(), 512 * kMiB);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->view() == body);
}

}  // namespace
}  // namespace server::http::tests::body_test
