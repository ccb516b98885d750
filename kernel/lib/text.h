#pragma once
// Text output without allocation: a byte sink, a fixed buffer that keeps what
// fits, and "{}" templates over numbers and strings. Used by the console, the
// exported log lines and every raw report.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kernel::lib {

size_t cstr_length(const char* s);

// Where text goes: the raw serial port in the kernel, a string in host tests.
struct Sink {
  void (*write)(void* context, const char* bytes, size_t length);
  void* context;

  void put(const char* bytes, size_t length) const { write(context, bytes, length); }
  void put(const char* s) const { put(s, cstr_length(s)); }
  void dec(uint64_t value) const;
  // "0x" and exactly 16 lower-case digits.
  void hex16(uint64_t value) const;
  // Lower-case digits without prefix or leading zeros ("0" for zero).
  void hex(uint64_t value) const;
};

// Writes the decimal digits of value at out (room for 20) and returns their count.
size_t append_decimal(char* out, uint64_t value);

template <size_t N>
class FixedBuffer {
 public:
  void append(const char* bytes, size_t length) {
    size_t room = N - length_;
    size_t n = length < room ? length : room;
    for (size_t i = 0; i < n; ++i) data_[length_ + i] = bytes[i];
    length_ += n;
  }
  void append(const char* s) { append(s, cstr_length(s)); }
  void append_decimal(uint64_t value) {
    char digits[20];
    append(digits, lib::append_decimal(digits, value));
  }
  [[nodiscard]] Sink sink() { return Sink{&write_to, this}; }
  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] size_t size() const { return length_; }
  [[nodiscard]] bool full() const { return length_ == N; }
  void clear() { length_ = 0; }
  void drop_last() {
    if (length_ > 0) --length_;
  }

 private:
  static void write_to(void* self, const char* bytes, size_t length) {
    static_cast<FixedBuffer*>(self)->append(bytes, length);
  }
  char data_[N];
  size_t length_ = 0;
};

// Template arguments: integers print in decimal, strings as they are.
struct Hex {  // "{}" with Hex prints lower-case hex digits without prefix
  uint64_t value;
};
struct Pad2 {  // two decimal digits with a leading zero
  uint64_t value;
};
struct HexPad {  // lower-case hex digits, with leading zeros up to width
  uint64_t value;
  uint8_t width;
};

struct FormatArg {
  enum class Kind : uint8_t { Unsigned, Signed, String, Hex, Pad2, HexPad } kind;
  uint64_t number;
  const char* text;
  uint8_t width = 0;
};

template <typename T>
FormatArg to_format_arg(T value) {
  if constexpr (std::is_same_v<T, Hex>) {
    return {FormatArg::Kind::Hex, value.value, nullptr};
  } else if constexpr (std::is_same_v<T, Pad2>) {
    return {FormatArg::Kind::Pad2, value.value, nullptr};
  } else if constexpr (std::is_same_v<T, HexPad>) {
    return {FormatArg::Kind::HexPad, value.value, nullptr, value.width};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {FormatArg::Kind::String, 0, value ? "true" : "false"};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return {FormatArg::Kind::Signed, static_cast<uint64_t>(static_cast<int64_t>(value)), nullptr};
  } else if constexpr (std::is_integral_v<T>) {
    return {FormatArg::Kind::Unsigned, static_cast<uint64_t>(value), nullptr};
  } else {
    return {FormatArg::Kind::String, 0, static_cast<const char*>(value)};
  }
}

// Writes the template with each "{}" replaced by the next argument; "{}"
// beyond the arguments is written as it is.
void format_args(const Sink& sink, const char* templ, const FormatArg* args, size_t count);

template <typename... Args>
void format(const Sink& sink, const char* templ, Args... args) {
  if constexpr (sizeof...(Args) == 0) {
    format_args(sink, templ, nullptr, 0);
  } else {
    FormatArg list[] = {to_format_arg(args)...};
    format_args(sink, templ, list, sizeof...(Args));
  }
}

// The same, formatted first and written in one put (what does not fit 256
// bytes is cut): over a sink that locks per put, the line never mixes with
// another processor's.
template <typename... Args>
void format_line(const Sink& sink, const char* templ, Args... args) {
  FixedBuffer<256> line;
  format(line.sink(), templ, args...);
  sink.put(line.data(), line.size());
}

}  // namespace kernel::lib
