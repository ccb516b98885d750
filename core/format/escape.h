#pragma once

// Quoting of texts for diagnostics and logs.

#include <cstddef>
#include <string>
#include <string_view>

namespace core::format {

// The text between double quotes with backslash escapes: \" \\ \n \r \t \0,
// other control characters (C0, DEL, C1) as \u{hex}, and bytes that are not
// valid UTF-8 as \x{hex}. Printable characters, ASCII or not, stay as they
// are. Appends to `out`.
void append_debug_quoted(std::string& out, std::string_view text);
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Whether the whole text is well-formed UTF-8 (as unicode::decode_utf8
// judges it).
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The length of the longest well-formed UTF-8 start of the text: the index
// of the first byte that is not part of it, or the text's size.
[[nodiscard]] size_t valid_utf8_prefix(std::string_view text);

}  // namespace core::format
