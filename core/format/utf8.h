#pragma once

// UTF-8 encoding of one scalar value (decoding is decode_utf8 in escape.h).

#include <string>

namespace core::format {

// Precondition: c is a Unicode scalar value (at most 0x10FFFF, not a
// surrogate).
void append_utf8(std::string& out, char32_t c);

}  // namespace core::format
