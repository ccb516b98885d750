#include "server/http/body.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/platform/large_allocator.h"
#include "core/platform/memory.h"
#include "server/http/json_parse.h"

namespace server::http {

namespace {

constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
// A body's first room, and the most one read asks for.
constexpr uint64_t kFirstRoom = 1 << 20;
constexpr size_t kMaxRead = 1 << 20;
// A read always has at least this much room.
constexpr uint64_t kMinRead = 16384;
// A text of this size or more is offered large pages.
constexpr size_t kLargePages = core::platform::LargeAllocator<char>::kLargeBlock;

Response too_long() { return Response::text(413, fmt::format("{}length limit exceeded", kBufferPrefix)); }

}  // namespace

boost::asio::awaitable<std::expected<std::string, Response>> read_body(Request& request) {
  const std::optional<uint64_t> limit = request.body_limit;
  RequestBody& body = request.body();
  const std::optional<uint64_t> declared = body.declared_length();
  if (limit && declared && *declared > *limit) co_return std::unexpected(too_long());
  // Read straight into the text, a large piece at a time. A declared
  // length is believed only once its first MiB has come (a client cannot
  // make the server hold what it never sends): the text then takes it whole,
  // with a byte to spare for the read that finds the end, and is not copied
  // again. Without one it doubles, never past one byte over the limit,
  // which is enough to see the limit passed.
  const std::optional<uint64_t> whole =
      declared.transform([](uint64_t n) { return n == UINT64_MAX ? n : n + 1; });
  const auto room_after = [&](uint64_t size) {
    uint64_t room = size == 0                ? std::min<uint64_t>(whole.value_or(kFirstRoom), kFirstRoom)
                    : whole && *whole > size ? *whole
                                             : 2 * size;
    room = std::max<uint64_t>(room, size + kMinRead);
    if (limit) room = std::min(room, *limit + 1);
    return static_cast<size_t>(room);
  };
  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      const size_t room = room_after(used);
      // The new bytes are written by the reads before they are looked at.
      out.resize_and_overwrite(room, [](char*, size_t n) { return n; });
      // A large body fills fresh pages as fast as it arrives; where page
      // faults are slow, one per 4 KiB was most of the time of reading it.
      if (room >= kLargePages) core::platform::mem::advise_large_pages(out.data(), out.size());
    }
    const size_t piece = std::min(out.size() - used, kMaxRead);
    auto n = co_await body.read_some(std::span<char>(out.data() + used, piece));
    if (!n) co_return std::unexpected(Response::text(400, fmt::format("{}{}", kBufferPrefix, n.error())));
    if (*n == 0) break;
    used += *n;
    if (limit && used > *limit) co_return std::unexpected(too_long());
  }
  out.resize(used);
  co_return out;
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

boost::asio::awaitable<std::expected<std::string, Response>> read_json_text(Request& request) {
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
  auto value = parse_json(*text);
  if (!value) co_return std::unexpected(parse_refusal(value.error()));
  co_return std::move(*value);
}

Response deserialize_refusal(std::string_view reason) {
  return Response::text(422,
                        fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

}  // namespace server::http
