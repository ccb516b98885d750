/*
 * Turns the CSV options of an import request into settings and column mappings, and the text
 * fields of each record into typed property values. The header row is indexed first, then the
 * requested columns are resolved against that index to fixed positions, so converting a row needs
 * no lookup by name. Options of the wrong JSON type fall back to defaults, and unusable columns or
 * fields are left out; neither is reported as an error. No state is kept between calls.
 */
#include "server/import/csv_columns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/format/float_text.h"
#include "core/unicode/case_mapping.h"

namespace server::import {

namespace json = boost::json;

namespace {

// An empty JSON string is returned as it is, not replaced by the fallback. The view borrows from
// the JSON value, which must outlive it.
std::string_view string_or(const json::value* v, std::string_view fallback) {
  return v && v->is_string() ? std::string_view(v->get_string()) : fallback;
}

// Only `a` is lowered, so `b` must be given in lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // The digits are checked before conversion, so a lone sign, a second sign or a space is refused.
  // "+42" is then read as "42" and "-42" whole; 9223372036854775808 passes this check but
  // overflows below and gives none.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars reads a '-' itself but not a '+'.
  const std::string_view number = text.starts_with('+') ? digits : text;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v = 0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    const std::optional<double> parsed = core::format::parse_decimal(text);
    if (!parsed) return std::nullopt;
    v = *parsed;
  }
  // The sign was taken off first so that it works for the words too: "-INF" gives negative
  // infinity.
  return negative ? -v : v;
}

std::optional<bool> parse_boolean(std::string_view text) {
  const std::string lower = core::unicode::to_lower(text);
  if (lower == "true" || lower == "1" || lower == "yes") return true;
  if (lower == "false" || lower == "0" || lower == "no") return false;
  return std::nullopt;
}

}  // namespace

char resolve_delimiter(const json::value* delimiter) {
  // The match is exact: "TAB" is not "tab" and ends as a comma.
  const std::string_view d = string_or(delimiter, ",");
  if (d == "tab") return '\t';
  if (d == "\t" || d == ";" || d == "|") return d[0];
  return ',';
}

bool resolve_skip_header(const json::value* skip_header) {
  // `get_bool` is reached only for a JSON boolean, so null and other types yield true without
  // touching it.
  return !(skip_header && skip_header->is_bool()) || skip_header->get_bool();
}

HeaderIndex header_index(const std::vector<std::string>& headers) {
  HeaderIndex index;
  for (size_t i = 0; i < headers.size(); ++i) index[headers[i]] = i;
  return index;
}

std::optional<uint64_t> parse_position(std::string_view text) {
  // Just one plus is removed, so "++5" is refused. "12a" is refused as well, because the
  // conversion must use the whole text.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> resolve_column(std::string_view name, const HeaderIndex& headers) {
  // A header wins over a position: if the first column is headed "2", the name "2" means column 0.
  // Without a header row the index is empty and only positions resolve.
  if (const auto it = headers.find(name); it != headers.end()) return it->second;
  return parse_position(name);
}

std::vector<CsvColumnMapping> build_column_mappings(const json::value* columns, const HeaderIndex& headers,
                                                    std::span<const uint64_t> excluded) {
  std::vector<CsvColumnMapping> out;
  if (!columns || !columns->is_array()) return out;
  for (const json::value& element : columns->get_array()) {
    if (!element.is_object()) continue;
    const json::object& o = element.get_object();
    const std::string_view name = string_or(o.if_contains("name"), "");
    // The name stands in only when `property` is absent or not a string. An explicit empty
    // `property` stays empty and drops the element below.
    const std::string_view property = string_or(o.if_contains("property"), name);
    const std::string_view type = string_or(o.if_contains("type"), "string");
    if (property.empty()) continue;
    const std::optional<uint64_t> column = resolve_column(name, headers);
    if (!column) continue;
    // The resolved position is compared, so an excluded column is left out whether the request
    // names it by header or by number.
    if (std::find(excluded.begin(), excluded.end(), *column) != excluded.end()) continue;
    out.push_back({std::string(property), std::string(type), *column});
  }
  return out;
}

std::optional<core::PropertyValue> convert_field(std::string_view field, std::string_view type) {
  // Holds for text as well: an empty field never becomes an empty string property.
  if (field.empty()) return std::nullopt;
  if (type == "integer") {
    if (auto v = parse_integer(field)) return core::PropertyValue(*v);
    return std::nullopt;
  }
  if (type == "float") {
    if (auto v = parse_float(field)) return core::PropertyValue(*v);
    return std::nullopt;
  }
  if (type == "boolean") {
    if (auto v = parse_boolean(field)) return core::PropertyValue(*v);
    return std::nullopt;
  }
  return core::PropertyValue(field);
}

size_t map_fields(const std::vector<std::string>& fields, const std::vector<CsvColumnMapping>& mappings,
                  core::PropertyMap& out) {
  std::vector<core::PropertyMap::Entry> entries;
  entries.reserve(mappings.size());
  for (const CsvColumnMapping& m : mappings) {
    // A position is not checked against the row's width when it is resolved, so a column past the
    // end is skipped here.
    if (m.column >= fields.size()) continue;
    // A field that does not convert adds no entry, so an earlier mapping of the same property
    // keeps its value.
    if (auto v = convert_field(fields[m.column], m.type)) entries.emplace_back(m.property, std::move(*v));
  }
  // Counted before the entries are moved away. Two converted fields for one property count 2
  // though the map keeps one.
  const size_t set = entries.size();
  // A later mapping of the same property wins, as the map's constructor
  // keeps the later duplicate.
  out = core::PropertyMap(std::move(entries));
  return set;
}

}  // namespace server::import
