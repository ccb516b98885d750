/*
 * Builds compact JSON by appending to the caller's string, with no intermediate tree. Values pass
 * through before_value, which writes the comma an array element needs or, inside an object, uses
 * up the pending key. levels_ holds one entry per open container, and after_key_ links key() to
 * the value that must follow it. The two free functions do the escaping and float formatting and
 * can be used without a writer.
 */
#include "core/format/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/format/float_text.h"
#include "core/format/utf8.h"
#include "core/util/assert.h"

namespace core::format {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t at = 0;
  while (at < text.size()) {
    // Runs of plain bytes are copied whole.
    size_t run = at;
    while (run < text.size()) {
      // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
      // for a control character.
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + at, run - at);
    at = run;
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      // At least one byte is used even when the sequence is malformed, so the loop moves forward.
      at += append_utf8_or_replacement(out, text.substr(at));
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++at;
  }
  out.push_back('"');
}

void append_json_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The diagnostic layout always shows a '.' or an exponent and has no '+'
  // or leading zeros in the exponent, which is JSON's number syntax.
  out += debug_float(d);
}

void JsonWriter::before_value() {
  // A value outside any container takes no separator.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.object) {
    // Members come as key, then value; the key wrote the separator.
    ASSERT(after_key_);
    after_key_ = false;
    return;
  }
  if (!level.empty) out_->push_back(',');
  level.empty = false;
}

void JsonWriter::null() {
  before_value();
  *out_ += "null";
}

void JsonWriter::boolean(bool b) {
  before_value();
  *out_ += b ? "true" : "false";
}

void JsonWriter::integer(int64_t i) {
  before_value();
  // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator, so
  // the end pointer gives the length.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  VERIFY(ec == std::errc{});
  out_->append(buf, end);
}

void JsonWriter::unsigned_integer(uint64_t u) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  VERIFY(ec == std::errc{});
  out_->append(buf, end);
}

void JsonWriter::number(double d) {
  before_value();
  append_json_number(*out_, d);
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(*out_, text);
}

void JsonWriter::begin_array() {
  // Has to run before the new level is pushed, since the comma or pending key belongs to the
  // enclosing container.
  before_value();
  out_->push_back('[');
  levels_.push_back(Level{.object = false});
}

void JsonWriter::end_array() {
  ASSERT(!levels_.empty() && !levels_.back().object);
  // The parent needs no update here: it was marked as not empty when this container began.
  levels_.pop_back();
  out_->push_back(']');
}

void JsonWriter::begin_object() {
  before_value();
  out_->push_back('{');
  levels_.push_back(Level{.object = true});
}

void JsonWriter::key(std::string_view name) {
  ASSERT(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
#ifndef NDEBUG
  // Keys in ascending byte order, each once.
  VERIFY(!level.has_key || level.last_key < name);
  level.has_key = true;
  // Kept as a copy, so the caller's buffer for the name may change before the next key.
  level.last_key.assign(name);
#endif
  if (!level.empty) out_->push_back(',');
  level.empty = false;
  append_json_string(*out_, name);
  out_->push_back(':');
  after_key_ = true;
}

void JsonWriter::end_object() {
  ASSERT(!levels_.empty() && levels_.back().object && !after_key_);
  levels_.pop_back();
  out_->push_back('}');
}

}  // namespace core::format
