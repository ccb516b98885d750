/*
 * Turns numbers and templates into characters in small stack buffers and hands them to a sink's
 * write function, without allocation. format_args walks the template once, sending the literal
 * text between places as runs and each argument by its kind, so one call can make several puts.
 */
#include "kernel/lib/text.h"

namespace kernel::lib {

size_t cstr_length(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

size_t append_decimal(char* out, uint64_t value) {
  char reversed[20];
  size_t n = 0;
  // Digits come out lowest first, hence the reversal below; testing after the first digit makes
  // zero print as "0".
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

void Sink::dec(uint64_t value) const {
  char digits[20];
  put(digits, append_decimal(digits, value));
}

static constexpr char kHexDigits[] = "0123456789abcdef";

void Sink::hex16(uint64_t value) const {
  char text[18] = {'0', 'x'};
  for (int i = 0; i < 16; ++i) text[2 + i] = kHexDigits[(value >> (60 - 4 * i)) & 0xF];
  put(text, sizeof text);
}

void Sink::hex(uint64_t value) const {
  char text[16];
  int n = 0;
  // Skipping stops at shift 0, so the last digit stays even when it is zero; 0x1af4 starts at
  // shift 12.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) text[n++] = kHexDigits[(value >> shift) & 0xF];
  put(text, static_cast<size_t>(n));
}

void format_args(const Sink& sink, const char* templ, const FormatArg* args, size_t count) {
  size_t next = 0;
  const char* run = templ;
  const char* p = templ;
  while (*p != 0) {
    // Once the arguments are used up, "{}" stays part of the literal run.
    if (p[0] == '{' && p[1] == '}' && next < count) {
      sink.put(run, static_cast<size_t>(p - run));
      const FormatArg& a = args[next++];
      switch (a.kind) {
        case FormatArg::Kind::Unsigned:
          sink.dec(a.number);
          break;
        case FormatArg::Kind::Signed:
          if (static_cast<int64_t>(a.number) < 0) {
            sink.put("-", 1);
            sink.dec(~a.number + 1);  // magnitude, also of INT64_MIN
          } else {
            sink.dec(a.number);
          }
          break;
        case FormatArg::Kind::String:
          sink.put(a.text != nullptr ? a.text : "(null)");
          break;
        case FormatArg::Kind::Hex:
          sink.hex(a.number);
          break;
        case FormatArg::Kind::Pad2:
          if (a.number < 10) sink.put("0", 1);
          sink.dec(a.number);
          break;
        case FormatArg::Kind::HexPad: {
          // Counts the digits hex will print, then adds the missing zeros: 0x1f at width 4 has two
          // digits, so "00" goes first.
          uint8_t digits = 1;
          while (digits < 16 && (a.number >> (4 * digits)) != 0) ++digits;
          for (uint8_t i = digits; i < a.width && i < 16; ++i) sink.put("0", 1);
          sink.hex(a.number);
          break;
        }
      }
      p += 2;
      run = p;
      continue;
    }
    ++p;
  }
  sink.put(run, static_cast<size_t>(p - run));
}

}  // namespace kernel::lib
