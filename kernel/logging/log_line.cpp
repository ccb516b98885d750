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
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        w.put("\\\"");
        break;
      case '\\':
        w.put("\\\\");
        break;
      case '\n':
        w.put("\\n");
        break;
      case '\r':
        w.put("\\r");
        break;
      case '\t':
        w.put("\\t");
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          w.put(esc, sizeof esc);
        } else {
          w.put(&text[i], 1);
        }
    }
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
