#pragma once

// Full Unicode case mapping of UTF-8 texts (the mappings of UnicodeData and
// the unconditional ones of SpecialCasing, so "ß" upper-cases to "SS"), with
// the final-sigma rule when lower-casing. Language-specific rules (Turkish,
// Lithuanian) are not applied. Bytes that are not well-formed UTF-8 are
// copied unchanged.

#include <string>
#include <string_view>

namespace core::unicode {

[[nodiscard]] std::string to_lower(std::string_view text);
[[nodiscard]] std::string to_upper(std::string_view text);

}  // namespace core::unicode
