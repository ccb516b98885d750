#pragma once

// Copying UTF-8 with replacement characters (decoding and encoding one
// scalar value are core/unicode/utf8.h).

#include <cstddef>
#include <string>
#include <string_view>

namespace core::format {

// Copies the well-formed UTF-8 sequence at the start of `text` to `out`, or
// writes U+FFFD for its first byte when there is none; returns how many bytes
// of `text` it used (at least 1). Precondition: `text` is not empty. For
// writers that pass ASCII through their own escapes and every other byte
// here.
size_t append_utf8_or_replacement(std::string& out, std::string_view text);

// The text with each byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD, for showing names (paths) that need not be UTF-8.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace core::format
