#pragma once

// The notifications RUN raises about a query, found in its text (not its
// plan): a cartesian product (more MATCH than UNION keywords by two or
// more), labels after a colon in a reading clause that the database has
// never named, and the unbounded pattern "[*]". Keywords compare ASCII
// case-insensitively and need no word boundary, so the scan is cheap and
// approximate by design: a colon in a string or a map is looked at too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/interner.h"

namespace server::notification {

enum class Severity : uint8_t { Information = 0, Warning = 1, Off = 2 };

struct Notification {
  std::string description;  // with the detail of this query
  std::string_view code;
  std::string_view title;
  std::string_view category;  // "PERFORMANCE" or "HINT"
  Severity severity = Severity::Warning;
};

// "WARNING" or "INFORMATION".
[[nodiscard]] std::string_view severity_text(Severity severity);

// The notifications of `text` (as sent): the cartesian product first, then
// one unknown-label warning per distinct label in order of appearance, then
// the unbounded pattern. A category listed in `disabled_categories`
// (upper-case, compared byte for byte) raises nothing. `interner` is the
// database's name table, read through a view that keeps it alive. Time
// linear in the text for each colon-free stretch; the labels are looked up
// once each.
[[nodiscard]] std::vector<Notification> collect(std::string_view text,
                                                std::span<const std::string> disabled_categories,
                                                const core::Interner& interner);

}  // namespace server::notification
