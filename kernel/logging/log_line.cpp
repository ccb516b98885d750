#include "kernel/logging/log_line.h"

#include "kernel/lib/text.h"

namespace kernel::logging {

namespace {
// Appends what fits; an overlong line simply ends where the buffer does.
struct LineWriter {
  char* out;
  size_t length = 0;

  void put(const char* bytes, size_t n) {
    for (size_t i = 0; i < n && length < kLineLimit; ++i) out[length++] = bytes[i];
  }
  void put(const char* s) { put(s, lib::cstr_length(s)); }
  void decimal(uint64_t v) {
    char digits[20];
    put(digits, append_decimal(digits, v));
  }
};

constexpr char kHex[] = "0123456789abcdef";

// Bytes of the UTF-8 character at text[i] of a text of length bytes: 1 for a
// byte that begins none or is not followed by its continuation bytes (it
// goes alone, as bytes that are not UTF-8 do), 0 when the text ends inside
// the character.
size_t character_length(const char* text, size_t i, size_t length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const size_t bytes = lead >= 0xF0 && lead < 0xF8   ? 4
                       : lead >= 0xE0 && lead < 0xF0 ? 3
                       : lead >= 0xC0 && lead < 0xE0 ? 2
                                                     : 1;
  for (size_t k = 1; k < bytes; ++k) {
    if (i + k >= length) return 0;
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return bytes;
}
}  // namespace

size_t build_json_line(char* out, uint64_t ts, uint64_t up, Level level, const char* text, size_t length) {
  if (length > kTextLimit) length = kTextLimit;
  if (length > 0 && text[length - 1] == '\n') --length;
  if (length == 0) return 0;
  LineWriter w{out};
  w.put("{\"ts\":");
  w.decimal(ts);
  w.put(",\"up\":");
  w.decimal(up);
  w.put(",\"lvl\":\"");
  w.put(level == Level::Info ? "INFO" : "DEBUG");
  w.put("\",\"src\":\"kernel\",\"msg\":\"");
  // The line stays one JSON object: the text ends before an escape or a
  // character that would not fit with the closing quote and brace.
  constexpr size_t kClosing = 2;
  for (size_t i = 0; i < length;) {
    auto c = static_cast<unsigned char>(text[i]);
    char piece[6];
    size_t n = 0;
    switch (c) {
      case '"':
        n = 2, piece[0] = '\\', piece[1] = '"';
        break;
      case '\\':
        n = 2, piece[0] = '\\', piece[1] = '\\';
        break;
      case '\n':
        n = 2, piece[0] = '\\', piece[1] = 'n';
        break;
      case '\r':
        n = 2, piece[0] = '\\', piece[1] = 'r';
        break;
      case '\t':
        n = 2, piece[0] = '\\', piece[1] = 't';
        break;
      default:
        if (c < 0x20) {
          n = 6, piece[0] = '\\', piece[1] = 'u', piece[2] = '0', piece[3] = '0', piece[4] = kHex[c >> 4],
          piece[5] = kHex[c & 15];
        }
    }
    if (n == 0) {
      // A character cut by the text's limit is left out whole.
      const size_t bytes = character_length(text, i, length);
      if (bytes == 0 || w.length + bytes + kClosing > kLineLimit) break;
      w.put(&text[i], bytes);
      i += bytes;
      continue;
    }
    if (w.length + n + kClosing > kLineLimit) break;
    w.put(piece, n);
    ++i;
  }
  w.put("\"}");
  return w.length;
}

void ExportRing::append(const char* line, size_t length) {
  if (length > kLineLimit) length = kLineLimit;
  sync::IrqSpinGuard guard(lock_);
  KernelLogLine& slot = slots_[write_index_ % kRingSlots];
  slot.length = static_cast<uint16_t>(length);
  for (size_t i = 0; i < length; ++i) slot.line[i] = line[i];
  if (write_index_ - read_index_ >= kRingSlots) {
    ++dropped_;
    read_index_ = write_index_ - (kRingSlots - 1);
  }
  ++write_index_;
}

bool ExportRing::take(char* out, size_t* length) {
  sync::IrqSpinGuard guard(lock_);
  if (read_index_ == write_index_) return false;
  const KernelLogLine& slot = slots_[read_index_ % kRingSlots];
  size_t n = slot.length < kLineLimit ? slot.length : kLineLimit;
  for (size_t i = 0; i < n; ++i) out[i] = slot.line[i];
  *length = n;
  ++read_index_;
  return true;
}

uint64_t ExportRing::dropped() {
  sync::IrqSpinGuard guard(lock_);
  return dropped_;
}

uint64_t ExportRing::waiting() {
  sync::IrqSpinGuard guard(lock_);
  return write_index_ - read_index_;
}

}  // namespace kernel::logging
