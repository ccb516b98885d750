/*
 * Writes query values and stored property values as JSON, computes an upper bound for the size of
 * such JSON, and turns request JSON into query values and parameters. Writing is one walk over an
 * explicit stack instead of recursion, so deep nesting costs heap and not call stack. The bound
 * keeps a similar stack, but runs the writer itself for graph entities. The way in does recurse,
 * relying on the nesting limit of the JSON reader. For parameters each value is first searched for
 * an integer a query cannot hold, and converted only when there is none.
 */
#include "server/http/routes/json_values.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/format/escape.h"
#include "core/util/assert.h"
#include "cypher/executor/value_text.h"
#include "cypher/stored_values/stored_values.h"

namespace server::http::routes {

namespace {

using core::PropertyKind;
using core::PropertyValue;
using core::format::JsonWriter;
using cypher::CypherValue;

// One step of the walk: a value to write, or a piece of an entity's fixed
// shape written after its nested parts.
struct Key {
  // Not owned, as with the text below: a literal or a string inside the value being written, which
  // has to outlive the walk.
  std::string_view name;
};
struct Text {
  std::string_view text;
};
struct Unsigned {
  uint64_t value;
};
// A path's nodes and edges are bare lists with no CypherValue around them, so a list needs a step
// of its own.
struct CypherListRef {
  const cypher::CypherList* list;
};
// Serves map properties as well as the properties of nodes and edges.
struct PropertyMapRef {
  const core::PropertyMap* map;
};
// The closing markers are pushed before a container's contents, so they come off the stack only
// after all of them are written.
struct EndObject {};
struct EndArray {};
using Step = std::variant<const CypherValue*, const PropertyValue*, CypherListRef, PropertyMapRef, Key, Text,
                          Unsigned, EndObject, EndArray>;

// Writes one value depth first. The last step pushed is the next one written, so everything is
// pushed in the reverse of its output order. For [1, [2]] the walk opens the array and pushes the
// end marker, then [2], then 1; it writes 1, opens the inner array above the waiting marker,
// writes 2 and closes both. Steps point into the value, which must not change until run returns.
class Walk {
 public:
  explicit Walk(JsonWriter& out) : out_(out) {}

  void run(Step first) {
    stack_.push_back(first);
    while (!stack_.empty()) {
      // Copied, not referenced: visit pushes onto the same vector, which may move its elements.
      const Step step = stack_.back();
      stack_.pop_back();
      std::visit([this](const auto& s) { visit(s); }, step);
    }
  }

 private:
  void visit(const CypherValue* v) { write_cypher(*v); }
  void visit(const PropertyValue* v) { write_property(*v); }
  void visit(CypherListRef l) {
    out_.begin_array();
    stack_.push_back(EndArray{});
    // Pushes pointers, not copies, so a list costs one step per element however large the elements
    // are.
    for (auto it = l.list->rbegin(); it != l.list->rend(); ++it) stack_.push_back(&*it);
  }
  void visit(PropertyMapRef m) {
    out_.begin_object();
    stack_.push_back(EndObject{});
    const auto& entries = m.map->entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // Value before key, so that the key is popped and written first.
      stack_.push_back(&it->second);
      stack_.push_back(Key{it->first});
    }
  }
  void visit(Key k) { out_.key(k.name); }
  void visit(Text t) { out_.string(t.text); }
  void visit(Unsigned u) { out_.unsigned_integer(u.value); }
  void visit(EndObject) { out_.end_object(); }
  void visit(EndArray) { out_.end_array(); }

  // Scalars are written at once; a container is opened here and its remaining parts are left on
  // the stack. On return the value may therefore be only partly written, and nothing that belongs
  // after it may be written directly by the caller.
  void write_cypher(const CypherValue& v) {
    switch (v.kind()) {
      case CypherValue::Kind::Null:
        out_.null();
        return;
      case CypherValue::Kind::Bool:
        out_.boolean(v.as_bool());
        return;
      case CypherValue::Kind::Integer:
        out_.integer(v.as_int());
        return;
      case CypherValue::Kind::Float:
        out_.number(v.as_float());
        return;
      case CypherValue::Kind::String:
        out_.string(v.as_string());
        return;
      case CypherValue::Kind::List:
        visit(CypherListRef{&v.as_list()});
        return;
      case CypherValue::Kind::Map: {
        out_.begin_object();
        stack_.push_back(EndObject{});
        // The order of visit(PropertyMapRef), repeated because these entries hold query values and
        // not stored properties.
        const auto& entries = v.as_map().entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
          stack_.push_back(&it->second);
          stack_.push_back(Key{it->first});
        }
        return;
      }
      case CypherValue::Kind::Node: {
        const cypher::CypherNode& node = v.as_node();
        out_.begin_object();
        out_.key("_type");
        out_.string("node");
        out_.key("id");
        out_.unsigned_integer(node.id.value);
        out_.key("labels");
        out_.begin_array();
        // Labels are plain strings and cannot nest, so they are written directly; the properties
        // can, and go through the stack.
        for (const std::string& label : node.labels) out_.string(label);
        out_.end_array();
        stack_.push_back(EndObject{});
        stack_.push_back(PropertyMapRef{&node.properties});
        stack_.push_back(Key{"properties"});
        return;
      }
      case CypherValue::Kind::Edge: {
        const cypher::CypherEdge& edge = v.as_edge();
        out_.begin_object();
        out_.key("_type");
        out_.string("edge");
        out_.key("id");
        out_.unsigned_integer(edge.id.value);
        // The members after "properties" have to wait until that map is finished, so they are
        // pushed beneath it. Read from the last push up, the output goes on with properties,
        // source, target, type and the closing brace.
        stack_.push_back(EndObject{});
        stack_.push_back(Text{edge.edge_type});
        stack_.push_back(Key{"type"});
        stack_.push_back(Unsigned{edge.target.value});
        stack_.push_back(Key{"target"});
        stack_.push_back(Unsigned{edge.source.value});
        stack_.push_back(Key{"source"});
        stack_.push_back(PropertyMapRef{&edge.properties});
        stack_.push_back(Key{"properties"});
        return;
      }
      case CypherValue::Kind::NodeRef:
        // A reference shows its id alone and nothing is looked up: node 7 becomes
        // {"_type":"node_ref","id":7}.
        reference("node_ref", v.as_node_ref().value);
        return;
      case CypherValue::Kind::EdgeRef:
        reference("edge_ref", v.as_edge_ref().id.value);
        return;
      case CypherValue::Kind::Path: {
        const cypher::CypherPath& path = v.as_path();
        out_.begin_object();
        out_.key("_type");
        out_.string("path");
        stack_.push_back(EndObject{});
        // Pushed before the edges and so written after them, which keeps the keys in byte order.
        stack_.push_back(CypherListRef{&path.nodes});
        stack_.push_back(Key{"nodes"});
        stack_.push_back(CypherListRef{&path.edges});
        stack_.push_back(Key{"edges"});
        return;
      }
      case CypherValue::Kind::Date:
      case CypherValue::Kind::LocalTime:
      case CypherValue::Kind::Time:
      case CypherValue::Kind::LocalDateTime:
      case CypherValue::Kind::DateTime:
      case CypherValue::Kind::Duration:
        out_.string(cypher::executor::value_text(v));
        return;
    }
    VERIFY_NOT_REACHED();
  }

  void reference(std::string_view type, uint64_t id) {
    out_.begin_object();
    out_.key("_type");
    out_.string(type);
    out_.key("id");
    out_.unsigned_integer(id);
    out_.end_object();
  }

  // Each get_if is dereferenced unchecked because the case label has just established the kind
  // held; a label paired with another type would dereference null.
  void write_property(const PropertyValue& v) {
    switch (v.kind()) {
      case PropertyKind::Null:
        out_.null();
        return;
      case PropertyKind::Bool:
        out_.boolean(*v.get_if<bool>());
        return;
      case PropertyKind::Int:
        out_.integer(*v.get_if<int64_t>());
        return;
      case PropertyKind::Float:
        out_.number(*v.get_if<double>());
        return;
      case PropertyKind::String: {
        // A temporal value the store keeps as tagged text shows as its
        // value's text, never with the storage tag.
        const std::string& text = *v.get_if<std::string>();
        // The prefix is only a first test. An ordinary string may begin with it too; from_property
        // then gives back a string, and the text is written as it is.
        if (text.starts_with(cypher::stored_values::kTemporalTagPrefix)) {
          const CypherValue read = cypher::stored_values::from_property(v);
          if (read.kind() != CypherValue::Kind::String) {
            out_.string(cypher::executor::value_text(read));
            return;
          }
        }
        out_.string(text);
        return;
      }
      case PropertyKind::Bytes:
        out_.begin_array();
        // One number per byte: the bytes 0x01 0xFF become [1,255].
        for (uint8_t b : *v.get_if<core::PropertyBytes>()) out_.unsigned_integer(b);
        out_.end_array();
        return;
      case PropertyKind::List: {
        const auto& list = *v.get_if<core::PropertyList>();
        out_.begin_array();
        stack_.push_back(EndArray{});
        for (auto it = list.rbegin(); it != list.rend(); ++it) stack_.push_back(&*it);
        return;
      }
      case PropertyKind::Map:
        visit(PropertyMapRef{v.get_if<core::PropertyMap>()});
        return;
      case PropertyKind::DateTime:
        // Wrapped in an object so that it is not mistaken for a plain integer: the value 1500
        // becomes {"datetime_ms":1500}.
        one_member("datetime_ms", v.get_if<core::DateTimeValue>()->value);
        return;
      case PropertyKind::Duration:
        one_member("duration_ms", v.get_if<core::DurationValue>()->value);
        return;
      case PropertyKind::Point2D: {
        const core::Point2D& p = *v.get_if<core::Point2D>();
        out_.begin_object();
        out_.key("srid");
        out_.unsigned_integer(p.srid);
        out_.key("x");
        out_.number(p.x);
        out_.key("y");
        out_.number(p.y);
        out_.end_object();
        return;
      }
      case PropertyKind::Point3D: {
        const core::Point3D& p = *v.get_if<core::Point3D>();
        out_.begin_object();
        out_.key("srid");
        out_.unsigned_integer(p.srid);
        out_.key("x");
        out_.number(p.x);
        out_.key("y");
        out_.number(p.y);
        out_.key("z");
        out_.number(p.z);
        out_.end_object();
        return;
      }
      case PropertyKind::Vector:
        out_.begin_array();
        for (float f : *v.get_if<core::PropertyVector>()) out_.number(f);
        out_.end_array();
        return;
    }
    VERIFY_NOT_REACHED();
  }

  void one_member(std::string_view key, int64_t value) {
    out_.begin_object();
    out_.key(key);
    out_.integer(value);
    out_.end_object();
  }

  JsonWriter& out_;
  // Steps still to be written, the next one at the back; empty again when run returns.
  std::vector<Step> stack_;
};

}  // namespace

void cypher_value_to_json(JsonWriter& out, const CypherValue& value) { Walk(out).run(&value); }

namespace {

// What `text` takes escaped at most, with its quotes.
uint64_t string_bound(std::string_view text) {
  // Starts with the two quotes. The text a"é gives 2 + 1 + 2 + 6 = 11, because the two bytes of é
  // count three each. Three is what U+FFFD takes in UTF-8, so a byte replaced by it is covered,
  // and valid sequences are merely overestimated.
  uint64_t bytes = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80)
      bytes += 3;
    else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      bytes += 2;
    else if (c < 0x20)
      bytes += 6;
    else
      bytes += 1;
  }
  return bytes;
}

// Any scalar but a text.
constexpr uint64_t kScalarBound = 128;

}  // namespace

// Adds up a bound per value; the order of visits does not matter to a sum, so children are pushed
// as they come. For [1, "ab"] the list gives 1 + 2, the integer 1 + 128 and the string 1 + 4, 137
// in all, well above the text's real length.
uint64_t json_text_bound(const CypherValue& value) {
  uint64_t bytes = 0;
  std::vector<const CypherValue*> stack{&value};
  while (!stack.empty()) {
    const CypherValue& v = *stack.back();
    stack.pop_back();
    bytes += 1;  // the separator after it
    switch (v.kind()) {
      case CypherValue::Kind::String:
        bytes += string_bound(v.as_string());
        break;
      case CypherValue::Kind::List:
        bytes += 2;
        for (const CypherValue& item : v.as_list()) stack.push_back(&item);
        break;
      case CypherValue::Kind::Map:
        bytes += 2;
        for (const cypher::CypherMap::Entry& entry : v.as_map()) {
          // The added byte is the colon; the comma after the member is counted when its value is
          // popped.
          bytes += string_bound(entry.first) + 1;
          stack.push_back(&entry.second);
        }
        break;
      case CypherValue::Kind::Node:
      case CypherValue::Kind::Edge:
      case CypherValue::Kind::Path: {
        // A graph entity, stored data of a bounded shape, is measured by
        // writing it.
        std::string text;
        JsonWriter w(text);
        // The text is freed at the end of the case, so measuring holds at most one entity's JSON
        // at a time.
        cypher_value_to_json(w, v);
        bytes += text.size();
        break;
      }
      default:
        // Null, booleans, numbers, temporal values and references. A node reference with a
        // 20-digit id takes 46 bytes without spaces.
        bytes += kScalarBound;
        break;
    }
  }
  return bytes;
}

// Starts the same walk at a stored property; its nested lists and maps are followed as properties
// too.
void property_value_to_json(JsonWriter& out, const PropertyValue& value) { Walk(out).run(&value); }

CypherValue json_to_cypher_value(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return CypherValue();
    case boost::json::kind::bool_:
      return CypherValue(json.get_bool());
    case boost::json::kind::int64:
      return CypherValue(json.get_int64());
    case boost::json::kind::uint64: {
      const uint64_t u = json.get_uint64();
      // Up to 9223372036854775807 the integer is kept exactly.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return CypherValue(static_cast<int64_t>(u));
      // Past that the nearest double is taken: 9223372036854775809 becomes 9223372036854775808.0.
      // json_to_params does not get here, as it refuses such integers beforehand.
      return CypherValue(static_cast<double>(u));
    }
    case boost::json::kind::double_:
      return CypherValue(json.get_double());
    case boost::json::kind::string:
      return CypherValue(std::string_view(json.get_string()));
    case boost::json::kind::array: {
      cypher::CypherList list;
      list.reserve(json.get_array().size());
      // Bounded by the reader's nesting limit.
      for (const auto& element : json.get_array()) list.push_back(json_to_cypher_value(element));
      return CypherValue(std::move(list));
    }
    case boost::json::kind::object: {
      std::vector<cypher::CypherMap::Entry> entries;
      entries.reserve(json.get_object().size());
      for (const auto& member : json.get_object())
        entries.emplace_back(std::string(member.key()), json_to_cypher_value(member.value()));
      return CypherValue(cypher::CypherMap(std::move(entries)));
    }
  }
  VERIFY_NOT_REACHED();
}

namespace {

// The first integer of `json` past int64's range (a uint64 from 2^63 on).
std::optional<uint64_t> wide_integer(const boost::json::value& json) {
  // Searches depth first and stops at the first hit, which is the number the refusal names.
  // Doubles pass whatever their size, since only the uint64 kind can hold an integer past the
  // range.
  switch (json.kind()) {
    case boost::json::kind::uint64:
      if (json.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return json.get_uint64();
      return std::nullopt;
    case boost::json::kind::array:
      // Bounded by the reader's nesting limit.
      for (const auto& element : json.get_array())
        if (auto wide = wide_integer(element)) return wide;
      return std::nullopt;
    case boost::json::kind::object:
      for (const auto& member : json.get_object())
        if (auto wide = wide_integer(member.value())) return wide;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<cypher::ValueMap, std::string> json_to_params(const boost::json::value& json) {
  cypher::ValueMap params;
  // Anything but an object, null included, means no parameters and is not an error.
  if (!json.is_object()) return params;
  for (const auto& member : json.get_object()) {
    // A query's integers are 64-bit signed: one past them is refused, never
    // turned into a float with other digits.
    if (const std::optional<uint64_t> wide = wide_integer(member.value())) {
      // The name is the client's: a name of megabytes is not sent back whole.
      constexpr size_t kShownNameBytes = 256;
      const std::string_view name = member.key();
      // Cut at a character boundary: when a three-byte character starts at offset 255, the
      // 256-byte slice holds only its first byte, and 255 bytes are shown. The message then adds
      // "..." because less than the whole name is shown.
      const std::string_view shown =
          name.substr(0, core::format::valid_utf8_prefix(name.substr(0, kShownNameBytes)));
      return std::unexpected(
          fmt::format("parameter '{}{}' holds the integer {}, past the 64-bit signed range", shown,
                      shown.size() < name.size() ? "..." : "", *wide));
    }
    // Reached only when the search found nothing, so the conversion keeps every integer exact.
    params.insert_or_assign(std::string(member.key()), json_to_cypher_value(member.value()));
  }
  return params;
}

}  // namespace server::http::routes
