#pragma once

// Request bodies read whole, with the request layer's own refusals: plain
// text answers given before a handler looks at the body.
//
//   413 "Failed to buffer the request body: length limit exceeded"
//       a body longer than the route's limit (Request::body_limit), decided
//       from the declared length before anything is read when the client
//       declared one
//   413 "Failed to buffer the request body: larger than the memory the
//       server has for requests ({})"  a body that can never fit the
//       server's memory account (below)
//   503 "Failed to buffer the request body: the server's memory is in use;
//       try again later"  (with retry-after) a body that does not fit it now
//   400 "Failed to buffer the request body: {reason}"  the body could not be read
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: {reason}"
//   422 "Failed to deserialize the JSON body into the target type: {reason}"
//
// A body read whole is charged to the server-wide memory account that
// queries charge (cypher/frame/memory_budget.h) as its bytes arrive, and
// given back when it is freed: bodies at once cannot take the process past
// its memory limit, however many arrive together. A large body's buffer is
// a mapping of its own that grows by remapping its pages, so a body never
// holds twice its size while it grows.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "server/http/message.h"

namespace cypher::frame {
class MemoryBudget;
}

namespace server::http {

// The bytes of a body read whole, and their charge. Move-only; freeing
// them (reset() or the destructor) gives the charge back.
class BodyText {
 public:
  BodyText() = default;
  ~BodyText();
  BodyText(BodyText&& other) noexcept;
  BodyText& operator=(BodyText&& other) noexcept;
  BodyText(const BodyText&) = delete;
  BodyText& operator=(const BodyText&) = delete;

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::span<char> bytes() { return {data_, size_}; }
  [[nodiscard]] size_t size() const { return size_; }
  // What the buffer holds room for (for tests: it never holds twice the body).
  [[nodiscard]] size_t capacity() const { return capacity_; }
  // What the server's memory account holds for it.
  [[nodiscard]] uint64_t charged() const;
  // Frees the bytes and gives their charge back now.
  void reset();

 private:
  friend boost::asio::awaitable<std::expected<BodyText, Response>> read_body(Request& request);

  // Room for `room` bytes, the text kept; false when the system refuses.
  [[nodiscard]] bool grow(uint64_t room);

  char* data_ = nullptr;  // malloc'd, or mapped (core/platform/memory.h)
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
  std::unique_ptr<cypher::frame::MemoryBudget> charge_;
};

// The whole body, or the refusal to send.
[[nodiscard]] boost::asio::awaitable<std::expected<BodyText, Response>> read_body(Request& request);

// Whether the content type names JSON: "application/json" or
// "application/<anything>+json", parameters and letter case aside.
[[nodiscard]] bool is_json_content_type(std::string_view content_type);

// The body as one JSON value (json_parse.h), or the refusal to send: the
// content type is checked first, then the body read, then parsed.
[[nodiscard]] boost::asio::awaitable<std::expected<boost::json::value, Response>> read_json_body(
    Request& request);

// The text of a JSON body, or the refusal to send: read_json_body without
// the parse, for a handler whose body may be too large to parse on an I/O
// thread. It parses the text on the blocking pool and answers
// parse_refusal when that fails.
[[nodiscard]] boost::asio::awaitable<std::expected<BodyText, Response>> read_json_text(Request& request);

// The 400 answer of a body that is not JSON; `reason` is parse_json's.
[[nodiscard]] Response parse_refusal(std::string_view reason);

// The 422 answer of a JSON body that does not fit the handler's request.
[[nodiscard]] Response deserialize_refusal(std::string_view reason);

}  // namespace server::http
