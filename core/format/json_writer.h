#pragma once

// JsonWriter: the one writer of JSON texts that clients read. Compact (no
// white space), strings as UTF-8 with only the quotation mark, the backslash
// and the control characters below 0x20 escaped, integers in decimal, and
// floats in their shortest round-trip digits, always with a '.' or an
// exponent (2.0, 0.1, 1e16, 1.5e-5) so a reader tells them from integers.
// A float that is NaN or infinite is written as null.
//
// Object members are written in the order the caller gives them; callers
// give them in ascending byte order of their keys (a shorter key before its
// extensions), which debug builds check. Nesting is the caller's: the writer
// keeps a small state per open container and never recurses.
//
// A text that is not well-formed UTF-8 has each offending byte written as
// U+FFFD, so the output is always valid JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::format {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(&out) {}

  void null();
  void boolean(bool b);
  void integer(int64_t i);
  void unsigned_integer(uint64_t u);
  void number(double d);
  // Widened to a double first: 0.1f is written as 0.10000000149011612.
  void number(float f) { number(static_cast<double>(f)); }
  void string(std::string_view text);

  void begin_array();
  void end_array();
  void begin_object();
  // The next member's key; a value must follow.
  void key(std::string_view name);
  void end_object();

  // Whether every opened container was closed.
  [[nodiscard]] bool complete() const { return levels_.empty(); }

 private:
  struct Level {
    bool object = false;
    bool empty = true;
#ifndef NDEBUG
    bool has_key = false;
    std::string last_key;
#endif
  };

  // The separator before a value (or a key) at the current level.
  void before_value();

  std::string* out_;
  std::vector<Level> levels_;
  // A key was written and its value has not come yet.
  bool after_key_ = false;
};

// `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
// A finite double in the writer's float form; null for NaN and infinities.
void append_json_number(std::string& out, double d);

}  // namespace core::format
