#pragma once

// Character classes of the temporal text forms, which are ASCII whatever the
// locale (<cctype> would follow it).

namespace cypher::temporal {

[[nodiscard]] constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace cypher::temporal
