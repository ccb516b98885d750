#pragma once

// UTF-8 encoding of one scalar value (decoding is decode_utf8 in escape.h).

#include <string>
#include <string_view>

namespace core::format {

// Precondition: c is a Unicode scalar value (at most 0x10FFFF, not a
// surrogate).
void append_utf8(std::string& out, char32_t c);

// The text with each byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD, for showing names (paths) that need not be UTF-8.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace core::format
