#pragma once
// UTF-8 checks for the texts programs hand the kernel (paths, console output).

#include <cstddef>

namespace kernel::lib {

// Whether bytes [0, length) are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
[[nodiscard]] bool valid_utf8(const char* bytes, size_t length);

// The length of the longest prefix of [0, length) that ends on a character
// boundary and is at most limit bytes (limit when the cut falls between
// characters or the text is not UTF-8 there).
[[nodiscard]] size_t utf8_cut(const char* bytes, size_t length, size_t limit);

}  // namespace kernel::lib
