#pragma once

// Character properties from the Unicode Character Database, read at build
// time from Debian's unicode-data package (one pinned version).

#include <string_view>

namespace core::unicode {

// The Unicode version the tables were generated from, e.g. "15.0.0".
[[nodiscard]] const char* version();

[[nodiscard]] bool is_white_space(char32_t c);
[[nodiscard]] bool is_cased(char32_t c);
[[nodiscard]] bool is_case_ignorable(char32_t c);

// The text without its leading and trailing White_Space characters. Bytes
// that are not well-formed UTF-8 count as other characters.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// False for controls, format characters, surrogates, private use, unassigned
// code points and separators other than the ASCII space: the characters that
// diagnostics write as escapes.
[[nodiscard]] bool is_printable(char32_t c);

}  // namespace core::unicode
