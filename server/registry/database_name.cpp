/*
 * Brings a client's text to the one spelling under which a database or alias is looked up, then
 * tests that spelling against the rules for new names.
 */
#include "server/registry/database_name.h"

#include <fmt/format.h>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"

namespace server::registry {

std::string normalise_database_name(std::string_view raw) {
  return core::unicode::to_lower(core::unicode::trim_white_space(raw));
}

// Expects text that is already normalised: an upper-case letter counts as Characters. Length is
// tested before content, so 43 bytes give TooLong whatever they hold.
std::optional<NameFault> name_fault(std::string_view normalised) {
  if (normalised.empty()) return NameFault::Empty;
  if (normalised.size() > kMaxNameBytes) return NameFault::TooLong;
  for (const char c : normalised)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return NameFault::Characters;
  return std::nullopt;
}

std::expected<std::string, NameFault> database_name(std::string_view raw) {
  std::string name = normalise_database_name(raw);
  if (const auto fault = name_fault(name)) return std::unexpected(*fault);
  return name;
}

std::string name_limit_text() {
  return fmt::format("Database name exceeds {}-character limit (Vellumar Dorvani filesystem constraint)",
                     kMaxNameBytes);
}

}  // namespace server::registry
