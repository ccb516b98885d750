#pragma once

// The one rule for database and alias names, on every road that takes one:
// an HTTP path, body member or query parameter, an import's request, a Bolt
// statement, the database of a Bolt BEGIN or RUN, the registry itself.
//
// A name as a client gives it is read one way: Unicode white space trimmed
// at both ends, then lower-cased (full Unicode lower-casing), so `Mixed`,
// ` MIXED ` and `mixed` are one database on every protocol. A new database
// or alias name must then be 1 to 42 bytes of a-z, 0-9 and "_": what becomes
// a file name can hold no path separator, dot, percent sign, NUL or blank,
// and reads back the same after a restart.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace server::registry {

// The longest database or alias name, in bytes.
inline constexpr size_t kMaxNameBytes = 42;

// `raw` trimmed of Unicode white space at both ends and lower-cased.
[[nodiscard]] std::string normalise_database_name(std::string_view raw);

enum class NameFault {
  Empty,       // nothing left after trimming
  TooLong,     // past kMaxNameBytes
  Characters,  // a character other than a-z, 0-9 and "_"
};

// Why a normalised name cannot name a new database or alias; none when it
// can.
[[nodiscard]] std::optional<NameFault> name_fault(std::string_view normalised);

// The name `raw` gives (normalise_database_name), or why it cannot name a
// new database or alias.
[[nodiscard]] std::expected<std::string, NameFault> database_name(std::string_view raw);

// "Database name exceeds 42-character limit (...)": the refusal of a name
// past kMaxNameBytes.
[[nodiscard]] std::string name_limit_text();

}  // namespace server::registry
