#pragma once

// Full Unicode case mapping of UTF-8 texts (the mappings of UnicodeData and
// the unconditional ones of SpecialCasing, so "ß" upper-cases to "SS"), with
// the final-sigma rule when lower-casing. Language-specific rules (Turkish,
// Lithuanian) are not applied. Bytes that are not well-formed UTF-8 are
// copied unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/function_ref.h"

namespace core::unicode {

[[nodiscard]] std::string to_lower(std::string_view text);
[[nodiscard]] std::string to_upper(std::string_view text);

// The same for a long text, told along the way: `go_on` gets the bytes of
// `text` read since its last call, every kProgressBytes or so, and stops
// the mapping (nothing) by answering false.
inline constexpr size_t kProgressBytes = size_t{1} << 16;
[[nodiscard]] std::optional<std::string> to_lower(std::string_view text,
                                                  util::FunctionRef<bool(size_t)> go_on);
[[nodiscard]] std::optional<std::string> to_upper(std::string_view text,
                                                  util::FunctionRef<bool(size_t)> go_on);

}  // namespace core::unicode
