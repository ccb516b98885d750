#include "server/http/body.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/platform/large_allocator.h"
#include "core/platform/memory.h"
#include "core/storage_error.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_room.h"
#include "server/http/json_parse.h"

namespace server::http {

namespace {

constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
// A body's first room, and the most one read asks for.
constexpr uint64_t kFirstRoom = 1 << 20;
constexpr size_t kMaxRead = 1 << 20;
// A read always has at least this much room.
constexpr uint64_t kMinRead = 16384;
// A text of this size or more has pages of its own, offered as large pages.
constexpr size_t kLargePages = core::platform::LargeAllocator<char>::kLargeBlock;

Response too_long() { return Response::text(413, fmt::format("{}length limit exceeded", kBufferPrefix)); }

Response never_fits(uint64_t account) {
  return Response::text(413, fmt::format("{}larger than the memory the server has for requests ({})",
                                         kBufferPrefix, core::memory_size_text(account)));
}

Response not_now() {
  Response r =
      Response::text(503, fmt::format("{}the server's memory is in use; try again later", kBufferPrefix));
  r.headers.set("retry-after", kRetryAfterSeconds);
  return r;
}

}  // namespace

BodyText::~BodyText() { reset(); }

BodyText::BodyText(BodyText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      charge_(std::move(other.charge_)) {}

BodyText& BodyText::operator=(BodyText&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    charge_ = std::move(other.charge_);
  }
  return *this;
}

uint64_t BodyText::charged() const { return charge_ ? charge_->used() : 0; }

void BodyText::reset() {
  if (mapped_)
    core::platform::mem::unmap_pages(data_, capacity_);
  else
    std::free(data_);
  data_ = nullptr;
  mapped_ = false;
  size_ = 0;
  capacity_ = 0;
  // The budget gives its bytes back to the account as it goes.
  charge_.reset();
}

bool BodyText::grow(uint64_t room) {
  namespace mem = core::platform::mem;
  if (room < kLargePages && !mapped_) {
    void* grown = std::realloc(data_, static_cast<size_t>(room));
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = static_cast<size_t>(room);
    return true;
  }
  // A large text lives in pages of its own, on large pages (a large body
  // fills fresh pages as fast as it arrives; where page faults are slow,
  // one per 4 KiB was most of the time of reading it), and grows by
  // remapping them: never held twice. Its small beginning is copied once.
  const size_t length = mem::whole_pages(static_cast<size_t>(room));
  void* grown = mapped_ ? mem::remap_pages(data_, capacity_, length) : mem::map_pages(length);
  if (grown == nullptr) return false;
  if (!mapped_) {
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(grown);
  capacity_ = length;
  return true;
}

boost::asio::awaitable<std::expected<BodyText, Response>> read_body(Request& request) {
  const std::optional<uint64_t> limit = request.body_limit;
  RequestBody& body = request.body();
  const std::optional<uint64_t> declared = body.declared_length();
  if (limit && declared && *declared > *limit) co_return std::unexpected(too_long());
  // The account all queries and bodies share: a body past it never fits;
  // one past what is free of it now does not fit now.
  const uint64_t account = cypher::frame::queries_memory();
  if (declared && *declared > account) co_return std::unexpected(never_fits(account));
  if (declared && *declared > account - std::min(account, cypher::frame::queries_memory_used()))
    co_return std::unexpected(not_now());
  // Read straight into the text, a large piece at a time. A declared
  // length is believed only once its first MiB has come (a client cannot
  // make the server hold what it never sends): the text then takes it whole,
  // with a byte to spare for the read that finds the end. Without one it
  // doubles, never past one byte over the limit, which is enough to see the
  // limit passed. Room not yet written takes no memory: only the bytes that
  // came are charged.
  const std::optional<uint64_t> whole =
      declared.transform([](uint64_t n) { return n == UINT64_MAX ? n : n + 1; });
  const auto room_after = [&](uint64_t size) {
    uint64_t room = size == 0                ? std::min<uint64_t>(whole.value_or(kFirstRoom), kFirstRoom)
                    : whole && *whole > size ? *whole
                                             : 2 * size;
    room = std::max<uint64_t>(room, size + kMinRead);
    if (limit) room = std::min(room, *limit + 1);
    return room;
  };
  BodyText out;
  out.charge_ = std::make_unique<cypher::frame::MemoryBudget>(account);
  for (;;) {
    if (out.size_ == out.capacity_) {
      if (!out.grow(room_after(out.size_))) co_return std::unexpected(not_now());
    }
    const size_t piece = std::min(out.capacity_ - out.size_, kMaxRead);
    auto n = co_await body.read_some(std::span<char>(out.data_ + out.size_, piece));
    if (!n) co_return std::unexpected(Response::text(400, fmt::format("{}{}", kBufferPrefix, n.error())));
    if (*n == 0) break;
    out.size_ += *n;
    if (limit && out.size_ > *limit) co_return std::unexpected(too_long());
    if (out.size_ > account) co_return std::unexpected(never_fits(account));
    if (!out.charge_->charge(*n)) co_return std::unexpected(not_now());
  }
  co_return std::move(out);
}

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  const std::string m = lower_ascii(media);
  if (m == "application/json") return true;
  constexpr std::string_view kApplication = "application/";
  constexpr std::string_view kSuffix = "+json";
  return m.size() > kApplication.size() + kSuffix.size() && m.starts_with(kApplication) &&
         m.ends_with(kSuffix) && m.find('/', kApplication.size()) == std::string::npos;
}

boost::asio::awaitable<std::expected<BodyText, Response>> read_json_text(Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type))
    co_return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  co_return co_await read_body(request);
}

Response parse_refusal(std::string_view reason) {
  return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", reason));
}

boost::asio::awaitable<std::expected<boost::json::value, Response>> read_json_body(Request& request) {
  auto text = co_await read_json_text(request);
  if (!text) co_return std::unexpected(std::move(text).error());
  auto value = parse_json(text->view());
  if (!value) co_return std::unexpected(parse_refusal(value.error()));
  co_return std::move(*value);
}

Response deserialize_refusal(std::string_view reason) {
  return Response::text(422,
                        fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

}  // namespace server::http
