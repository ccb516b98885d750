#pragma once

// UTF-8, the one encoding of texts: decoding and encoding one scalar value.
// The texts of core/format and the character properties here both build on
// it.

#include <string>
#include <string_view>

namespace core::unicode {

// Decodes one UTF-8 scalar at the start of `text`. Returns the number of bytes
// it occupies (1 to 4) and stores the scalar, or returns 0 when the bytes are
// not well-formed UTF-8 (overlong, surrogate, past U+10FFFF, truncated).
[[nodiscard]] int decode_utf8(std::string_view text, char32_t& scalar);

// Precondition: c is a Unicode scalar value (at most 0x10FFFF, not a
// surrogate).
void append_utf8(std::string& out, char32_t c);

}  // namespace core::unicode
