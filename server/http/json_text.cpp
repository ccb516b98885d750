/*
 * Turns a JSON value into compact text by walking it recursively and passing each part to the
 * writer, with an object's members sorted first. json_text runs that walk over a fresh string,
 * while write_json appends to a writer the caller already has.
 */
#include "server/http/json_text.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace server::http {

namespace {

// The members of an object in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object) {
  // Pointers into `object`, so no member is copied; they hold only while the object is neither
  // changed nor destroyed.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    // string_view compares bytes as unsigned: "Z" (0x5A) comes before "a" (0x61), and any
    // non-ASCII key after both.
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

}  // namespace

void write_json(core::format::JsonWriter& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.null();
      return;
    case boost::json::kind::bool_:
      out.boolean(value.get_bool());
      return;
    case boost::json::kind::int64:
      out.integer(value.get_int64());
      return;
    case boost::json::kind::uint64:
      out.unsigned_integer(value.get_uint64());
      return;
    case boost::json::kind::double_:
      out.number(value.get_double());
      return;
    case boost::json::kind::string:
      out.string(value.get_string());
      return;
    case boost::json::kind::array:
      out.begin_array();
      // Array order is part of the value, so items are not sorted; each nesting level costs one
      // more call on the stack.
      for (const auto& item : value.get_array()) write_json(out, item);
      out.end_array();
      return;
    case boost::json::kind::object:
      out.begin_object();
      for (const auto* member : sorted_members(value.get_object())) {
        out.key(member->key());
        write_json(out, member->value());
      }
      out.end_object();
      return;
  }
}

std::string json_text(const boost::json::value& value) {
  std::string out;
  core::format::JsonWriter writer(out);
  write_json(writer, value);
  return out;
}

}  // namespace server::http
