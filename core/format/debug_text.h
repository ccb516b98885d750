#pragma once

// The derive-style debug forms of texts and characters that diagnostics,
// syntax error messages and the structural form of query trees print.
// Unlike debug_quoted (escape.h), which escapes controls only, these also
// escape every character that Unicode does not class as printable
// (core/unicode/properties.h), so invisible characters show up.

#include <string>
#include <string_view>

namespace core::format {

// The text between double quotes: \" \\ \t \r \n \0, other unprintable
// characters as \u{hex} (lower case, no leading zeros), bytes that are not
// well-formed UTF-8 as \x{hex}. A single quote stays as it is.
void append_debug_string(std::string& out, std::string_view text);
[[nodiscard]] std::string debug_string(std::string_view text);

// One character between single quotes under the same rules, except that the
// single quote is escaped and the double quote is not.
void append_debug_char(std::string& out, char32_t c);

}  // namespace core::format
