#pragma once

// What the two CSV imports share about reading a request's CSV text: the
// delimiter and header options, the column mappings a request names, and
// the conversion of one field into a stored value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "core/property_value.h"
#include "core/str_hash.h"

namespace server::import {

// One column of the CSV that becomes a property: the field at `column` of
// every record, converted by `type` ("integer", "float", "boolean", anything
// else text), stored under `property`.
struct CsvColumnMapping {
  std::string property;
  std::string type;
  uint64_t column = 0;
};

// Header name to zero-based position; a repeated name maps to its last
// position.
using HeaderIndex = std::unordered_map<std::string, uint64_t, core::SeededStrHash, std::equal_to<>>;

// The request's `delimiter`: "tab", or a one-character TAB, ";" or "|";
// anything else (absent included) is ",".
[[nodiscard]] char resolve_delimiter(const boost::json::value* delimiter);
// The request's `skip_header`: only a JSON false turns it off.
[[nodiscard]] bool resolve_skip_header(const boost::json::value* skip_header);

[[nodiscard]] HeaderIndex header_index(const std::vector<std::string>& headers);

// A column position written as a number: ASCII digits with an optional
// leading "+", below 2^64.
[[nodiscard]] std::optional<uint64_t> parse_position(std::string_view text);
// A column named by header or by position; none when it is neither.
[[nodiscard]] std::optional<uint64_t> resolve_column(std::string_view name, const HeaderIndex& headers);

// The usable elements of `columns` in request order: objects whose property
// name (`property`, else `name`) is not empty and whose `name` is a header
// or a position. Positions in `excluded` are left out.
[[nodiscard]] std::vector<CsvColumnMapping> build_column_mappings(const boost::json::value* columns,
                                                                  const HeaderIndex& headers,
                                                                  std::span<const uint64_t> excluded = {});

// `field` converted by the mapping's type, or none when it does not
// convert (an empty field included): such a field sets nothing and is not
// an error.
[[nodiscard]] std::optional<core::PropertyValue> convert_field(std::string_view field, std::string_view type);

// Sets the row's properties from `fields`; returns the number of values
// set, a property set twice counting twice.
size_t map_fields(const std::vector<std::string>& fields, const std::vector<CsvColumnMapping>& mappings,
                  core::PropertyMap& out);

}  // namespace server::import
