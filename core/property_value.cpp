/*
 * Keeps a property map as a sorted vector and renders property values as diagnostic text. The
 * lookup, insert and erase methods run the same binary search, so they depend on the order that
 * the constructor sets up and that later edits preserve. Rendering appends to one caller-supplied
 * string, and lists and maps call back into the same function for their elements.
 */
#include "core/property_value.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/format/float_text.h"
#include "core/util/assert.h"
#include "core/util/map_entries.h"
#include "core/util/overloaded.h"

namespace core {

namespace {

// Compares through string_view, so a search needs no temporary std::string. Characters compare as
// unsigned bytes, which puts non-ASCII keys after ASCII ones.
bool key_less(const PropertyMap::Entry& e, std::string_view key) { return std::string_view(e.first) < key; }

// `each` must append its item to `out` itself; only separators are added here. Three items get two
// separators, an empty sequence nothing.
template <typename Seq, typename F>
void append_joined(std::string& out, const Seq& seq, F&& each) {
  bool first = true;
  for (const auto& item : seq) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
}

}  // namespace

PropertyMap::PropertyMap(std::vector<Entry> entries) {
  // Must come before any search: the lookups below assume sorted, unique keys.
  util::order_map_entries(entries);
  entries_ = std::move(entries);
}

void PropertyMap::set(std::string key, PropertyValue value) {
  // The search stops at the first key not less than `key`, which is either the match or the
  // insertion point. With keys a and c, setting b stops at c and inserts before it.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
  if (it != entries_.end() && it->first == key)
    it->second = std::move(value);
  else
    entries_.emplace(it, std::move(key), std::move(value));
}

const PropertyValue* PropertyMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  // The search may stop on a larger key, so equality is still tested.
  if (it != entries_.end() && it->first == key) return &it->second;
  return nullptr;
}

bool PropertyMap::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

// Both sides are in key order, so insertion order does not matter. A NaN inside makes a map
// unequal even to itself.
bool operator==(const PropertyMap& a, const PropertyMap& b) { return a.entries_ == b.entries_; }

std::string_view PropertyValue::kind_type_name(PropertyKind kind) {
  static constexpr std::array<std::string_view, kPropertyKindCount> names = {
      "Null", "Boolean",  "Integer",  "Float",   "String",  "Bytes",  "List",
      "Map",  "DateTime", "Duration", "Point2D", "Point3D", "Vector",
  };
  const auto i = static_cast<size_t>(kind);
  // An enum can carry any byte; 13 or more must not reach the table.
  VERIFY(i < names.size());
  return names[i];
}

void append_debug_string(std::string& out, const PropertyValue& value) {
  // The inserter refers to the string, not to a position in it, so it can be mixed with `+=`.
  auto it = std::back_inserter(out);
  std::visit(util::Overloaded{
                 [&](std::monostate) { out += "Null"; },
                 [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
                 [&](int64_t i) { fmt::format_to(it, "Int({})", i); },
                 [&](double f) { fmt::format_to(it, "Float({})", format::debug_float(f)); },
                 [&](const std::string& s) {
                   out += "String(";
                   // The qualification matters: unqualified, the string would convert to a
                   // PropertyValue and recurse without end.
                   format::append_debug_string(out, s);
                   out += ')';
                 },
                 [&](const PropertyBytes& b) { fmt::format_to(it, "Bytes([{}])", fmt::join(b, ", ")); },
                 [&](const PropertyList& l) {
                   out += "List([";
                   append_joined(out, l, [&](const PropertyValue& v) { append_debug_string(out, v); });
                   out += "])";
                 },
                 [&](const PropertyMap& m) {
                   out += "Map({";
                   append_joined(out, m, [&](const PropertyMap::Entry& e) {
                     format::append_debug_string(out, e.first);
                     out += ": ";
                     append_debug_string(out, e.second);
                   });
                   out += "})";
                 },
                 [&](DateTimeValue d) { fmt::format_to(it, "DateTime({})", d.value); },
                 [&](DurationValue d) { fmt::format_to(it, "Duration({})", d.value); },
                 [&](const Point2D& p) {
                   // Doubled braces print as single literal ones.
                   fmt::format_to(it, "Point2D {{ x: {}, y: {}, srid: {} }}", format::debug_float(p.x),
                                  format::debug_float(p.y), p.srid);
                 },
                 [&](const Point3D& p) {
                   fmt::format_to(it, "Point3D {{ x: {}, y: {}, z: {}, srid: {} }}", format::debug_float(p.x),
                                  format::debug_float(p.y), format::debug_float(p.z), p.srid);
                 },
                 [&](const PropertyVector& v) {
                   out += "Vector([";
                   append_joined(out, v, [&](float f) { out += format::debug_float(f); });
                   out += "])";
                 },
             },
             value.storage());
}

std::string debug_string(const PropertyValue& value) {
  std::string out;
  append_debug_string(out, value);
  return out;
}

}  // namespace core
