/*
 * Turns a JSON value into indented text by walking it recursively and appending to one output
 * string. Scalars are written in place, while arrays and objects put each child on its own line
 * one level deeper. Object members are sorted first, so equal documents give equal text whatever
 * order their members were inserted in.
 */
#include "server/pretty_json.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/format/float_text.h"
#include "core/format/json_writer.h"

namespace server {

namespace json = boost::json;

namespace {

void indent(std::string& out, size_t level) { out.append(level * 2, ' '); }

// Starts writing at the current position: the caller has already indented the line or written the
// key. `level` is the depth of the line the value starts on, which its closing bracket returns to.
// Each nested container takes one more call on the stack.
void append_pretty(std::string& out, const json::value& v, size_t level) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_: {
      const double d = v.get_double();
      // JSON has no spelling for these; the parser never produces them.
      out += std::isfinite(d) ? core::format::debug_float(d) : "null";
      return;
    }
    case json::kind::string:
      core::format::append_json_string(out, v.get_string());
      return;
    case json::kind::array: {
      const json::array& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        append_pretty(out, a[i], level + 1);
        // The last element gets no comma, which JSON forbids there.
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      // Sorts pointers, so neither the members nor the const object are copied or changed.
      std::vector<const json::key_value_pair*> members;
      members.reserve(o.size());
      for (const json::key_value_pair& m : o) members.push_back(&m);
      // Bytes compare as unsigned, so "Z" comes before "a" and non-ASCII keys follow the ASCII
      // ones. {"b":1,"a":[]} gives four lines, with "a" above "b".
      std::sort(
          members.begin(), members.end(),
          [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
      out += "{\n";
      for (size_t i = 0; i < members.size(); ++i) {
        indent(out, level + 1);
        core::format::append_json_string(out, members[i]->key());
        out += ": ";
        append_pretty(out, members[i]->value(), level + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string pretty_json(const json::value& value) {
  std::string out;
  out.reserve(128);
  append_pretty(out, value, 0);
  return out;
}

}  // namespace server
