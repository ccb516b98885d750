#pragma once

// Generic JSON values (as read by parse_json) written compactly through the
// one JSON writer, object members in ascending byte order of their keys, so
// one value always gives the same text, whatever order its members came
// in. (The pretty form is server::pretty_json.) Nesting is bounded by the
// reader (kMaxJsonDepth); values built in code stay within it too.

#include <string>

#include <boost/json/value.hpp>

#include "core/format/json_writer.h"

namespace server::http {

void write_json(core::format::JsonWriter& out, const boost::json::value& value);

// The compact text.
[[nodiscard]] std::string json_text(const boost::json::value& value);

}  // namespace server::http
