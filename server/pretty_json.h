#pragma once

// JSON as the server's own files hold it (aliases.json, the studio
// documents) and as the relays send it.

#include <string>

#include <boost/json/value.hpp>

namespace server {

// The document text as the file holds it: every member and element on a
// line of its own, two blanks per level, members in ascending byte order of
// their keys, `{}` and `[]` when empty, no newline at the end. Floats in
// their shortest round-trip digits, always with a '.' or an exponent.
[[nodiscard]] std::string pretty_json(const boost::json::value& value);

}  // namespace server
