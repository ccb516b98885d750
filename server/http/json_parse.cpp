#include "server/http/json_parse.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "core/format/escape.h"
#include "core/format/float_text.h"
#include "core/platform/large_allocator.h"
#include "core/unicode/utf8.h"
#include "core/util/assert.h"

namespace server::http {

namespace {

namespace json = boost::json;

// Where parse_json_in_place puts the string of its member: decoded over
// the start of the text, bytes the parser has read already. A string's
// decoded form is never longer than its text, which the member's key and
// the object's brace precede, so the writing stays behind the reading. The
// line ends among the bytes written over are counted first, for the place
// of a later error.
class InPlace {
 public:
  // The places of bytes from `from` on are those of the original text when
  // counting starts there with these line ends.
  struct Counted {
    size_t from = 0;
    uint64_t line_ends = 0;
    std::optional<size_t> last_line_end;
  };

  InPlace(std::span<char> text, std::string_view key) : text_(text), key_(key) {}

  // The first parse of the fast road (parse_json_in_place): it stops where
  // the member's first string starts, when its first part lies in the text.
  void stop_at_string() { may_stop_ = true; }
  [[nodiscard]] std::optional<size_t> stopped_at() const { return stopped_at_; }
  // The second parse of the fast road: the member's first string, at
  // [from, from + size), was decoded already and the parser reads an empty
  // one for it; `counted` holds the line ends before `from`. What is
  // written later goes after it.
  void decoded_first(size_t from, size_t size, const Counted& counted) {
    first_ = std::string_view(text_.data() + from, size);
    written_ = from + size;
    line_ends_ = counted.line_ends;
    last_line_end_ = counted.last_line_end;
  }

  // A value that is not a string starts: a key just read is spent.
  void value() { named_ = false; }
  void open() {
    value();
    ++depth_;
  }
  void close() { --depth_; }
  // A key's parts, then its end; only the top-level object's keys count.
  void key_part(std::string_view s) {
    if (depth_ != 1) return;
    fits_ = fits_ && read_key_.size() + s.size() <= key_.size();
    if (fits_) read_key_.append(s);
  }
  void key_end(std::string_view s) {
    key_part(s);
    named_ = depth_ == 1 && fits_ && read_key_ == key_;
    // The object keeps the last member of a repeated key.
    if (named_) kept_.reset();
    read_key_.clear();
    fits_ = true;
  }
  // A string starts: true when it is the member's value, whose parts then
  // go to write() and its end to string_end().
  bool string_begins() {
    const bool mine = named_;
    named_ = false;
    start_ = written_;
    strings_ += mine ? 1 : 0;
    return mine;
  }
  // Whether the first parse of the fast road stops at this first part of
  // the member's string.
  bool stops_at(std::string_view first_part) {
    const bool stop = may_stop_ && strings_ == 1 && first_part.data() >= text_.data() &&
                      first_part.data() < text_.data() + text_.size();
    if (stop) stopped_at_ = static_cast<size_t>(first_part.data() - text_.data());
    may_stop_ = false;
    return stop;
  }
  void write(std::string_view s) {
    char* const to = text_.data() + written_;
    if (s.data() >= text_.data() && s.data() < text_.data() + text_.size()) VERIFY(s.data() >= to);
    count_line_ends(written_, written_ + s.size());
    std::memmove(to, s.data(), s.size());
    written_ += s.size();
  }
  void string_end() {
    kept_ = first_ ? *first_ : std::string_view(text_.data() + start_, written_ - start_);
    first_.reset();
  }

  [[nodiscard]] const std::optional<std::string_view>& kept() const { return kept_; }
  [[nodiscard]] Counted counted() const { return {written_, line_ends_, last_line_end_}; }

 private:
  void count_line_ends(size_t from, size_t to) {
    const char* p = text_.data() + from;
    const char* const end = text_.data() + to;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
      ++line_ends_;
      last_line_end_ = static_cast<size_t>(p - text_.data());
      ++p;
    }
  }

  std::span<char> text_;
  std::string_view key_;
  size_t depth_ = 0;
  std::string read_key_;  // the top-level key being read, while it may be key_
  bool fits_ = true;
  bool named_ = false;  // the last top-level key read is key_, its value not yet begun
  size_t start_ = 0;    // where the string being written starts
  size_t written_ = 0;
  uint64_t line_ends_ = 0;
  std::optional<size_t> last_line_end_;
  std::optional<std::string_view> kept_;
  size_t strings_ = 0;  // the member's strings begun
  bool may_stop_ = false;
  std::optional<size_t> stopped_at_;
  std::optional<std::string_view> first_;
};

// Whether the decimal digits `digits` (JSON's: no leading zero) stand for
// more than `limit`.
bool integer_beyond(std::string_view digits, std::string_view limit) {
  return digits.size() != limit.size() ? digits.size() > limit.size() : digits > limit;
}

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
  // An integer past the 64-bit range: its text and the keys of the members
  // it stands in, outermost first.
  std::optional<std::string> wide_integer;
  // The key of the member being read at each open container (empty in an
  // array), and the parts of a key split across buffers.
  std::vector<std::string> keys;
  std::string key;
  InPlace* in_place = nullptr;  // parse_json_in_place's member, if any
  bool in_string = false;       // a string's first parts have come
  bool writing = false;         // and go to in_place

  // A value that is not a string starts.
  void value() {
    if (in_place != nullptr) in_place->value();
  }
  // A string's first part (or its whole) has come.
  void string_begins() {
    if (in_string) return;
    in_string = true;
    writing = in_place != nullptr && in_place->string_begins();
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    if (in_place != nullptr) in_place->open();
    keys.emplace_back();
    return true;
  }
  bool on_array_end(size_t n, json::error_code&) {
    if (in_place != nullptr) in_place->close();
    keys.pop_back();
    stack.push_array(n);
    return true;
  }
  bool on_object_begin(json::error_code&) {
    if (in_place != nullptr) in_place->open();
    keys.emplace_back();
    return true;
  }
  bool on_object_end(size_t n, json::error_code&) {
    if (in_place != nullptr) in_place->close();
    keys.pop_back();
    stack.push_object(n);
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code& ec) {
    const bool first = !in_string;
    string_begins();
    if (writing && first && in_place->stops_at(s)) {
      ec = json::error::syntax;
      return false;
    }
    if (writing)
      in_place->write(s);
    else
      stack.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    string_begins();
    in_string = false;
    if (writing) {
      in_place->write(s);
      in_place->string_end();
      stack.push_string({});
      return true;
    }
    stack.push_string(s);
    return true;
  }
  // The keys serve the refusal's text only: a key of megabytes is not
  // copied whole beside the body. A number too wide is named so too.
  static constexpr size_t kKeptKeyBytes = 256;
  void keep_key_part(std::string_view s) {
    if (key.size() <= kKeptKeyBytes) key.append(s.substr(0, kKeptKeyBytes + 1 - key.size()));
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (in_place != nullptr) in_place->key_part(s);
    keep_key_part(s);
    stack.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (in_place != nullptr) in_place->key_end(s);
    keep_key_part(s);
    if (key.size() > kKeptKeyBytes) {
      key.resize(core::format::valid_utf8_prefix(std::string_view(key).substr(0, kKeptKeyBytes)));
      key += "...";
    }
    keys.back() = std::move(key);
    key.clear();
    stack.push_key(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    value();
    number.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    value();
    number.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    value();
    number.append(s.data(), s.size());
    std::string_view text = number;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    // Written as an integer, but past what an integer holds: refused, not
    // read as a float with other digits.
    if (text.find_first_of(".eE") == std::string_view::npos &&
        integer_beyond(text, negative ? "9223372036854775808" : "18446744073709551615")) {
      std::string where;
      for (const std::string& k : keys)
        if (!k.empty()) where += (where.empty() ? "" : ".") + k;
      // Named by its first digits, as a key is: the refusal does not echo
      // a body's worth of them.
      const std::string_view shown = std::string_view(number).substr(0, kKeptKeyBytes);
      wide_integer = fmt::format("integer {}{} {}is past the 64-bit range", shown,
                                 shown.size() < number.size() ? "..." : "",
                                 where.empty() ? std::string() : fmt::format("of '{}' ", where));
      ec = json::error::exponent_overflow;
      return false;
    }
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
    value();
    stack.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    value();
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
    if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new (bytes, std::align_val_t{align});
  }
  // Each block freed as it was allocated: the plain and the aligned forms
  // are different allocators to a checking one.
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (bytes >= Large::kLargeBlock && align <= Large::kLargeBlock) {
      Large().deallocate(static_cast<unsigned char*>(p), bytes);
    } else if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p);
    } else {
      ::operator delete (p, std::align_val_t{align});
    }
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

// 1-based line and column of byte `offset`, counting from `known.from`.
std::string place(std::string_view text, size_t offset, const InPlace::Counted& known = {}) {
  uint64_t line = 1 + known.line_ends;
  // Bytes since the last line end.
  size_t column = known.last_line_end ? known.from - *known.last_line_end : known.from + 1;
  for (size_t i = known.from; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// The short escapes: a backslash and one of these stand for one byte.
char short_escape(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Whether any of the 8 bytes of `w` is a quote, a backslash, a control or
// not ASCII: what ends a run of plain characters.
bool any_special(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return ((w & kHighs) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
          ((w - kOnes * 0x20) & ~w & kHighs)) != 0;
}

// Where the string whose characters start at `from` ends (its closing
// quote), when it holds only characters from U+0020 on in well-formed
// UTF-8 and the short escapes, as a CSV text does; none for anything else
// (\u escapes, controls, bytes that are not UTF-8, no end), which the
// parser's road reads and judges.
std::optional<size_t> plain_string_end(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!any_special(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i;
    if (c == '\\') {
      if (i + 1 >= text.size() || short_escape(text[i + 1]) == 0) return std::nullopt;
      i += 2;
    } else if (c < 0x20) {
      return std::nullopt;
    } else if (c < 0x80) {
      ++i;
    } else {
      char32_t scalar;
      const int n = core::unicode::decode_utf8(text.substr(i), scalar);
      if (n == 0) return std::nullopt;
      i += static_cast<size_t>(n);
    }
  }
  return std::nullopt;
}

// Decodes the plain string [from, end) (plain_string_end) over itself from
// `from` on; its size.
size_t decode_plain(std::span<char> text, size_t from, size_t end) {
  char* const base = text.data();
  size_t out = from;
  for (size_t i = from; i < end;) {
    const void* escape = std::memchr(base + i, '\\', end - i);
    const size_t run_end =
        escape != nullptr ? static_cast<size_t>(static_cast<const char*>(escape) - base) : end;
    std::memmove(base + out, base + i, run_end - i);
    out += run_end - i;
    i = run_end;
    if (i < end) {
      base[out++] = short_escape(base[i + 1]);
      i += 2;
    }
  }
  return out - from;
}

// Adds the line ends of `text` to `counted`, placed from its start.
void count_line_ends(std::string_view text, InPlace::Counted& counted) {
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    ++counted.line_ends;
    counted.last_line_end = at;
  }
}

// parse_json, with `in_place`'s member decoded where it says when given.
// The parser does not read the bytes [skip.first, skip.second), a string's
// decoded already: it reads an empty string there.
std::expected<boost::json::value, std::string> parse(std::string_view text, InPlace* in_place,
                                                     std::optional<std::pair<size_t, size_t>> skip = {}) {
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
    parser.handler().in_place = in_place;
    json::error_code ec;
    size_t used = 0;
    if (skip) {
      used = parser.write_some(true, text.data(), skip->first, ec);
      if (!ec)
        used = skip->second +
               parser.write_some(false, text.data() + skip->second, text.size() - skip->second, ec);
    } else {
      used = parser.write_some(false, text.data(), text.size(), ec);
    }
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (ec) {
      const InPlace::Counted known = in_place != nullptr ? in_place->counted() : InPlace::Counted{};
      // The parser calls bytes that are not UTF-8 a syntax error; say what
      // they are. All it read was UTF-8: what was written over needs no
      // second look, and the next sequence starts after it within a few
      // bytes.
      size_t from = known.from;
      while (from > 0 && from < used && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      const size_t utf8_end = from + core::format::valid_utf8_prefix(text.substr(from));
      if (utf8_end < text.size() && utf8_end <= used)
        return std::unexpected(fmt::format("invalid UTF-8 at {}", place(text, utf8_end, known)));
      const Builder& built = parser.handler();
      const std::string what = built.wide_integer   ? *built.wide_integer
                               : built.out_of_range ? "number out of range"
                                                    : ec.message();
      return std::unexpected(fmt::format("{} at {}", what, place(text, used, known)));
    }
    return parser.handler().stack.release();
  } catch (const std::exception& e) {
    // Only allocation failures throw here.
    return std::unexpected(fmt::format("cannot hold the document: {}", e.what()));
  }
}

}  // namespace

std::expected<boost::json::value, std::string> parse_json(std::string_view text) {
  return parse(text, nullptr);
}

std::expected<JsonApart, std::string> parse_json_in_place(std::span<char> text, std::string_view key) {
  const std::string_view view(text.data(), text.size());
  {
    // The fast road: the parser reads up to the member's string, a loop of
    // our own decodes it when it is plain, and the parser reads the rest.
    InPlace first(text, key);
    first.stop_at_string();
    auto value = parse(view, &first);
    if (!first.stopped_at()) {
      if (!value) return std::unexpected(std::move(value).error());
      return JsonApart{std::move(*value), first.kept()};
    }
    const size_t from = *first.stopped_at();
    if (const std::optional<size_t> end = plain_string_end(view, from)) {
      const size_t size = decode_plain(text, from, *end);
      InPlace rest(text, key);
      InPlace::Counted before;
      count_line_ends(view.substr(0, from), before);
      rest.decoded_first(from, size, before);
      auto parsed = parse(view, &rest, std::pair(from, *end));
      if (!parsed) return std::unexpected(std::move(parsed).error());
      return JsonApart{std::move(*parsed), rest.kept()};
    }
  }
  // The parser's road, the text still as it came.
  InPlace in_place(text, key);
  auto value = parse(view, &in_place);
  if (!value) return std::unexpected(std::move(value).error());
  return JsonApart{std::move(*value), in_place.kept()};
}

}  // namespace server::http
