#include "server/http/json_parse.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "core/format/escape.h"
#include "core/format/float_text.h"
#include "core/platform/large_allocator.h"

namespace server::http {

namespace {

namespace json = boost::json;

// Builds the value as the parser reports it; numbers with a fraction or an
// exponent are read again from their text.
struct Builder {
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  // `room` (none: the stack's own growing storage) is where the stack
  // starts; `storage` holds what the stack outgrows and the value.
  Builder(const json::storage_ptr& storage, unsigned char* room, size_t size) : stack(storage, room, size) {}

  json::value_stack stack;
  std::string number;  // the parts of a number split across buffers
  bool out_of_range = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t n, json::error_code&) {
    stack.push_array(n);
    return true;
  }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(size_t n, json::error_code&) {
    stack.push_object(n);
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    stack.push_string(s);
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    number.append(s.data(), s.size());
    std::string_view text = number;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto d = core::format::parse_decimal(text);
    number.clear();
    if (!d || std::isinf(*d)) {
      out_of_range = true;
      ec = json::error::exponent_overflow;
      return false;
    }
    stack.push_double(negative ? -*d : *d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// From this size on, a text's stack starts in room of its own (see
// parse_json).
constexpr size_t kRoomyText = size_t{1} << 20;

// The storage of a large text's value and stack: blocks of 2 MiB and more
// on large pages (core/platform/large_allocator.h). A long string (an
// import's CSV text) is copied into fresh pages at once, and where page
// faults are slow one per 4 KiB cost more than the copy.
class LargePageResource final : public json::memory_resource {
  using Large = core::platform::LargeAllocator<unsigned char>;

  void* do_allocate(size_t bytes, size_t align) override {
    if (bytes >= Large::kLargeBlock && align <= Large::kLargeBlock) return Large().allocate(bytes);
    return ::operator new (bytes, std::align_val_t{align});
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (bytes >= Large::kLargeBlock && align <= Large::kLargeBlock) {
      Large().deallocate(static_cast<unsigned char*>(p), bytes);
      return;
    }
    ::operator delete (p, bytes, std::align_val_t{align});
  }
  [[nodiscard]] bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// The first storage of a large text's stack, on large pages; written by
// the stack before it is read.
class Room {
 public:
  explicit Room(size_t size) : size_(size), data_(size > 0 ? Large().allocate(size) : nullptr) {}
  ~Room() {
    if (data_ != nullptr) Large().deallocate(data_, size_);
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  [[nodiscard]] unsigned char* data() const { return data_; }

 private:
  using Large = core::platform::LargeAllocator<unsigned char>;
  size_t size_;
  unsigned char* data_;
};

// 1-based line and column of byte `offset`.
std::string place(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

}  // namespace

std::expected<boost::json::value, std::string> parse_json(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  try {
    // The stack gathers a string's parts until its end, doubling its storage
    // (and copying what it holds) as a long one grows: a large text's stack
    // starts in room as large as the text, which no string of it can pass,
    // and whose pages are touched only as they are used.
    json::storage_ptr storage;
    size_t room_size = 0;
    if (text.size() >= kRoomyText) {
      storage = json::make_shared_resource<LargePageResource>();
      room_size = text.size() + kRoomyText;
    }
    const Room room(room_size);
    json::basic_parser<Builder> parser(options, storage, room.data(), room_size);
    parser.handler().stack.reset(storage);
    json::error_code ec;
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) {
      // The parser calls bytes that are not UTF-8 a syntax error; say what
      // they are.
      const size_t utf8_end = core::format::valid_utf8_prefix(text);
      if (utf8_end < text.size() && utf8_end <= used)
        return std::unexpected(fmt::format("invalid UTF-8 at {}", place(text, utf8_end)));
      const std::string what = parser.handler().out_of_range ? "number out of range" : ec.message();
      return std::unexpected(fmt::format("{} at {}", what, place(text, used)));
    }
    return parser.handler().stack.release();
  } catch (const std::exception& e) {
    // Only allocation failures throw here.
    return std::unexpected(fmt::format("cannot hold the document: {}", e.what()));
  }
}

}  // namespace server::http
