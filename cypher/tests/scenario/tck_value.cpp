/*
 * Brings scenario cell text, query results and stored property values into one TckValue tree, and
 * writes that tree as the canonical text rows are compared by. Cell text goes through Reader,
 * query results through from_cypher_at and stored properties through from_property; the trees meet
 * again in append_canonical. to_cypher goes the other way and turns a parsed tree of plain data
 * into a query parameter. The parser, the two converters and the writer each pass a depth down
 * their recursion and stop at kMaxDepth. The one piece of mutable state is the cursor in Reader,
 * which lives for a single parse.
 */
#include "cypher/tests/scenario/tck_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/format/float_text.h"
#include "core/util/overloaded.h"
#include "cypher/ast/query_text.h"
#include "cypher/temporal/text_form.h"

namespace cypher::scenario {

TckValue::TckValue() = default;

namespace {

// Results nest as deep as a query makes them; the notation of a scenario
// never nests this far, so deeper values are cut off instead of risking the
// stack.
constexpr int kMaxDepth = 200;

using Kind = TckValue::Kind;

// A recursive descent parser over a borrowed text. On success each read function leaves pos_ just
// behind what it consumed; errors travel up as the unexpected side of the result, and the first
// one ends the parse. read_string and read_number expect pos_ to stand on their first character
// already, which read_value ensures through peek().
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Accepts exactly one value, with blanks allowed around it. "1 2" reads the 1 and then fails on
  // the rest, so a malformed cell is not taken for its first half.
  std::expected<TckValue, std::string> read_all() {
    auto value = read_value(0);
    if (!value) return value;
    skip_space();
    if (pos_ != text_.size()) return fail("unexpected text after the value");
    return value;
  }

 private:
  // Reports pos_ as it is at the time of the call, a byte offset and not a character count.
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} at offset {} of '{}'", what, pos_, text_));
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n')) ++pos_;
  }
  // Consumes c if it comes next after blanks. On a mismatch the blanks stay skipped but c is not
  // consumed, so callers can try one alternative after another.
  bool eat(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a whole word: "null" is refused in "nullable", because the character behind it would
  // continue the name.
  bool eat_word(std::string_view w) {
    skip_space();
    if (text_.substr(pos_).starts_with(w)) {
      const size_t end = pos_ + w.size();
      // The cast matters because isalnum is undefined for negative values, which bytes of UTF-8
      // text can be where char is signed.
      if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
        return false;
      pos_ = end;
      return true;
    }
    return false;
  }
  // Looks at the next character behind blanks without consuming it. The end of the text shows as
  // '\0', which no branch of read_value accepts, so an empty cell ends in "unexpected character".
  [[nodiscard]] char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  // Reads a key, label, type or variable. Between backticks everything up to the next backtick is
  // taken as it stands. A bare name takes letters, digits and underscores, and bytes from 0x80 up
  // so that UTF-8 letters stay whole.
  std::expected<std::string, std::string> read_name() {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '`') {
      const size_t end = text_.find('`', pos_ + 1);
      if (end == std::string_view::npos) return fail("unclosed backtick");
      std::string name(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return name;
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '_' || static_cast<unsigned char>(text_[pos_]) >= 0x80))
      ++pos_;
    if (pos_ == start) return fail("expected a name");
    return std::string(text_.substr(start, pos_ - start));
  }

  // Starts on the opening quote, and the same character must close the string, so 'a"b' needs no
  // escape.
  std::expected<std::string, std::string> read_string() {
    const char quote = text_[pos_++];
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char c = text_[pos_++];
      // A backslash at the very end has nothing to escape; it is kept, and the string is then
      // reported as unclosed.
      if (c == '\\' && pos_ < text_.size()) {
        const char e = text_[pos_++];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case '0':
            c = '\0';
            break;
          default:
            c = e;
            break;
        }
      }
      out += c;
    }
    if (pos_ >= text_.size()) return fail("unclosed string");
    ++pos_;
    return out;
  }

  // First finds how far the number reaches, then converts that piece and demands that the
  // conversion used all of it. So "1.2.3" is collected whole and refused as a bad float, not read
  // as 1.2 with text left over.
  std::expected<TckValue, std::string> read_number() {
    const size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
    // "Inf" is also the start of "Infinity", so the long form is tested again to choose between
    // advancing 8 and 3 characters.
    if (text_.substr(pos_).starts_with("Infinity") || text_.substr(pos_).starts_with("Inf")) {
      pos_ += text_.substr(pos_).starts_with("Infinity") ? 8 : 3;
      TckValue v;
      v.kind = Kind::Float;
      v.number = text_[start] == '-' ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
      return v;
    }
    bool is_float = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        // A sign belongs to the number only directly behind the exponent letter: "1e-5" is one
        // number, while in "1-5" the number ends before the dash.
        if ((c == 'e' || c == 'E') && pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+'))
          ++pos_;
      } else {
        break;
      }
    }
    std::string digits(text_.substr(start, pos_ - start));
    // from_chars does not accept a leading plus, so it is dropped for both conversions. A lone "+"
    // becomes empty here and fails below as a bad integer.
    if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
    TckValue v;
    // The spelling decides the kind, not the value: "1.0" and "1e0" are floats, "1" is an integer.
    // The kinds get different canonical texts, so a cell can demand one of them.
    if (is_float) {
      v.kind = Kind::Float;
      char* end = nullptr;
      v.number = std::strtod(digits.c_str(), &end);
      if (end != digits.c_str() + digits.size()) return fail("bad float");
      return v;
    }
    v.kind = Kind::Integer;
    // from_chars reports a value outside int64_t as an error instead of wrapping. As the minus
    // sign is part of the digits, -9223372036854775808 is read, while the same number without the
    // sign is refused.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v.integer);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return fail("bad integer");
    return v;
  }

  // Reads an optional {key: value, ...} block for maps, nodes and relationships. A missing block
  // is success with no entries added. Entries keep their written order and repeated keys are all
  // kept; sorting happens when the canonical text is written. "{a: 1,}" fails, because a name must
  // follow the comma.
  std::expected<void, std::string> read_properties(int depth, TckValue& into) {
    if (!eat('{')) return {};
    if (eat('}')) return {};
    do {
      auto key = read_name();
      if (!key) return std::unexpected(key.error());
      if (!eat(':')) return fail("expected ':'");
      // This step down adds to the depth on behalf of nodes and relationships too, which pass
      // their own depth on unchanged.
      auto value = read_value(depth + 1);
      if (!value) return std::unexpected(value.error());
      into.entries.emplace_back(std::move(*key), std::move(*value));
    } while (eat(','));
    if (!eat('}')) return fail("expected '}'");
    return {};
  }

  // Reads (name:Label:Label {props}) with every part optional, so "()" is a valid node. Labels
  // stay in written order here.
  std::expected<TckValue, std::string> read_node(int depth) {
    if (!eat('(')) return fail("expected '('");
    TckValue node;
    node.kind = Kind::Node;
    skip_space();
    // A variable name before the labels is allowed and ignored.
    if (peek() != ':' && peek() != '{' && peek() != ')') {
      auto ignored = read_name();
      if (!ignored) return std::unexpected(ignored.error());
    }
    while (eat(':')) {
      auto label = read_name();
      if (!label) return std::unexpected(label.error());
      node.labels.push_back(std::move(*label));
    }
    if (auto r = read_properties(depth, node); !r) return std::unexpected(r.error());
    if (!eat(')')) return fail("expected ')'");
    return node;
  }

  // Reads [name:TYPE {props}]. Unlike a node's labels, the type is required and there is exactly
  // one; it is kept in text.
  std::expected<TckValue, std::string> read_relationship(int depth) {
    if (!eat('[')) return fail("expected '['");
    TckValue rel;
    rel.kind = Kind::Relationship;
    if (peek() != ':') {
      auto ignored = read_name();
      if (!ignored) return std::unexpected(ignored.error());
    }
    if (!eat(':')) return fail("expected ':' before a relationship type");
    auto type = read_name();
    if (!type) return std::unexpected(type.error());
    rel.text = std::move(*type);
    if (auto r = read_properties(depth, rel); !r) return std::unexpected(r.error());
    if (!eat(']')) return fail("expected ']'");
    return rel;
  }

  // Reads the nodes and steps of a path; the caller has already consumed the opening '<'. A path
  // of n steps ends up with 2n + 1 items and n entries in forward, and "<(:A)>" is a path without
  // steps.
  std::expected<TckValue, std::string> read_path(int depth) {
    TckValue path;
    path.kind = Kind::Path;
    auto first = read_node(depth);
    if (!first) return first;
    path.items.push_back(std::move(*first));
    while (!eat('>')) {
      bool forward;
      // At this point a '<' can only open a backward step, "<-[:T]-". The '>' that closes the path
      // was tested by the loop condition.
      if (eat('<')) {
        if (!eat('-')) return fail("expected '-'");
        forward = false;
      } else if (eat('-')) {
        forward = true;
      } else {
        return fail("expected a relationship or '>'");
      }
      auto rel = read_relationship(depth);
      if (!rel) return rel;
      if (!eat('-')) return fail("expected '-'");
      // Both directions share the dash behind the relationship; a forward step also needs the
      // arrow head. "<(:A)-[:T]-(:B)>" is therefore refused for having no direction.
      if (forward && !eat('>')) return fail("expected '>'");
      auto node = read_node(depth);
      if (!node) return node;
      // Step i puts its relationship at items[2i + 1] and its direction at forward[i].
      // append_canonical relies on this layout.
      path.items.push_back(std::move(*rel));
      path.items.push_back(std::move(*node));
      path.forward.push_back(forward);
    }
    return path;
  }

  // Picks the reader by the first character behind blanks. peek() has already moved pos_ onto that
  // character, so branches may use pos_ directly.
  std::expected<TckValue, std::string> read_value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    const char c = peek();
    TckValue v;
    if (c == '\'' || c == '"') {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      v.kind = Kind::String;
      v.text = std::move(*s);
      return v;
    }
    if (c == '[') {
      // A list, or a relationship standing alone ([:T]).
      const size_t save = pos_;
      // "[" opens both a list and a relationship, so the text behind it is tried first. A ':' or a
      // name followed by ':' means a relationship. "[r:T]" qualifies; "[null, 1]" reads the name
      // "null", finds a comma and is a list.
      ++pos_;
      bool relationship = peek() == ':';
      if (!relationship && std::isalpha(static_cast<unsigned char>(peek()))) {
        relationship = read_name().has_value() && peek() == ':';
        // Undoes the trial read, so that the name is read again as the first list element. For a
        // relationship pos_ goes back to the bracket itself, which read_relationship expects.
        pos_ = save + 1;
      }
      if (relationship) {
        pos_ = save;
        return read_relationship(depth);
      }
      v.kind = Kind::List;
      if (eat(']')) return v;
      do {
        auto item = read_value(depth + 1);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return fail("expected ']'");
      return v;
    }
    if (c == '{') {
      v.kind = Kind::Map;
      if (auto r = read_properties(depth, v); !r) return std::unexpected(r.error());
      return v;
    }
    if (c == '(') return read_node(depth);
    if (c == '<') {
      ++pos_;
      return read_path(depth);
    }
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return read_number();
    // A new TckValue has the kind Null, so v is already the answer.
    if (eat_word("null")) return v;
    if (eat_word("true") || eat_word("false")) {
      v.kind = Kind::Bool;
      // pos_ now stands behind the word, and both words end in 'e', so the four characters before
      // it decide: "true" for one, "alse" for the other. Both words have at least four letters, so
      // pos_ - 4 cannot wrap.
      v.boolean = text_[pos_ - 1] == 'e' && text_.substr(pos_ - 4, 4) == "true";
      return v;
    }
    if (eat_word("NaN")) {
      v.kind = Kind::Float;
      v.number = std::numeric_limits<double>::quiet_NaN();
      return v;
    }
    if (c == 'I') return read_number();
    return fail("unexpected character");
  }

  // Not owned: the text must outlive the Reader. Parsed values hold their own copies.
  std::string_view text_;
  size_t pos_ = 0;
};

// Spells out the values that need a fixed form. As rows compare by text, NaN matches NaN here,
// which it would not do as a double.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Infinity" : "Infinity";
  // -0.0 == 0 holds, so signbit is needed to tell the zeros apart; they get different texts.
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  return core::format::debug_float(f);
}

// Declared ahead because properties_text and append_canonical call each other.
void append_canonical(const TckValue& v, bool unordered, int depth, std::string& out);

// Writes entries sorted by key, so {b: 1, a: 2} and {a: 2, b: 1} give the same text. Values are
// rendered before sorting, so entries with equal keys fall into an order by their value's text.
std::string properties_text(const std::vector<std::pair<std::string, TckValue>>& entries, bool unordered,
                            int depth) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [k, value] : entries) {
    std::string text;
    append_canonical(value, unordered, depth + 1, text);
    sorted.emplace_back(k, std::move(text));
  }
  std::sort(sorted.begin(), sorted.end());
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += sorted[i].first + ": " + sorted[i].second;
  }
  return out + "}";
}

// Appends the canonical text of v to out. The unordered flag is handed down through every level,
// so it reaches lists inside maps, nodes and paths as well.
void append_canonical(const TckValue& v, bool unordered, int depth, std::string& out) {
  if (depth > kMaxDepth) {
    out += "<too deep>";
    return;
  }
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::Integer:
      out += std::to_string(v.integer);
      return;
    case Kind::Float:
      out += float_text(v.number);
      return;
    case Kind::String:
      out += ast::query_string(v.text);
      return;
    // Each element is rendered into its own string so that the finished texts can be sorted. The
    // order is that of text, not of numbers: 10 comes before 9. That is enough, as both sides of a
    // comparison are sorted the same way.
    case Kind::List: {
      std::vector<std::string> items;
      for (const TckValue& item : v.items) {
        std::string text;
        append_canonical(item, unordered, depth + 1, text);
        items.push_back(std::move(text));
      }
      if (unordered) std::sort(items.begin(), items.end());
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
      }
      out += ']';
      return;
    }
    case Kind::Map:
      out += properties_text(v.entries, unordered, depth);
      return;
    case Kind::Node: {
      // Sorted in a copy, so the value keeps its label order while (:B:A) and (:A:B) get one text.
      std::vector<std::string> labels = v.labels;
      std::sort(labels.begin(), labels.end());
      out += '(';
      for (const auto& l : labels) out += ":" + l;
      // Without properties the braces are left out, so "(:A {})" and "(:A)" agree. The blank is
      // written only between labels and properties, giving "({k: 1})" for a node without labels.
      if (!v.entries.empty()) {
        if (!labels.empty()) out += ' ';
        out += properties_text(v.entries, unordered, depth);
      }
      out += ')';
      return;
    }
    case Kind::Relationship:
      out += "[:" + v.text;
      if (!v.entries.empty()) out += " " + properties_text(v.entries, unordered, depth);
      out += ']';
      return;
    case Kind::Path:
      out += '<';
      // Items are written in place and never sorted, even with unordered set, since their order is
      // the walk itself. Even positions are nodes, odd ones relationships.
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i % 2 == 0) {
          append_canonical(v.items[i], unordered, depth + 1, out);
          continue;
        }
        // Item 1 uses forward[0], item 3 uses forward[1]. A direction missing from the vector
        // counts as backward, which keeps the access in range.
        const bool forward = i / 2 < v.forward.size() && v.forward[i / 2];
        out += forward ? "-" : "<-";
        append_canonical(v.items[i], unordered, depth + 1, out);
        out += forward ? "->" : "-";
      }
      out += '>';
      return;
  }
}

TckValue from_property(const core::PropertyValue& p, int depth);

TckValue string_value(std::string text) {
  TckValue v;
  v.kind = Kind::String;
  v.text = std::move(text);
  return v;
}

// Temporal properties are stored as prefixed texts; the notation shows them
// as their plain text.
TckValue stored_string(const std::string& s) {
  constexpr std::string_view kPrefix = "__cypher_";
  if (s.starts_with(kPrefix)) {
    // Cuts at the first colon, so later ones in a time survive: "__cypher_date:2024-01-02" becomes
    // "2024-01-02". A prefixed text without a colon is shown whole.
    const size_t colon = s.find(':');
    if (colon != std::string::npos) return string_value(s.substr(colon + 1));
  }
  return string_value(s);
}

// Null properties are left out, as if absent. This also holds for maps nested in properties,
// whereas from_cypher_at keeps null entries of a map.
void add_properties(const core::PropertyMap& props, int depth, TckValue& into) {
  for (const auto& [k, value] : props) {
    if (value.is_null()) continue;
    into.entries.emplace_back(k, from_property(value, depth + 1));
  }
}

// Converts a stored property. Kinds the notation cannot write become strings in angle brackets,
// such as "<3 bytes>"; for bytes and vectors this shows the size and not the content.
TckValue from_property(const core::PropertyValue& p, int depth) {
  TckValue v;
  if (depth > kMaxDepth) return string_value("<too deep>");
  // The monostate case leaves v as it was built, which is Null.
  std::visit(
      core::util::Overloaded{
          [&](std::monostate) {},
          [&](bool b) {
            v.kind = Kind::Bool;
            v.boolean = b;
          },
          [&](int64_t i) {
            v.kind = Kind::Integer;
            v.integer = i;
          },
          [&](double f) {
            v.kind = Kind::Float;
            v.number = f;
          },
          [&](const std::string& s) { v = stored_string(s); },
          [&](const core::PropertyBytes& b) { v = string_value(fmt::format("<{} bytes>", b.size())); },
          [&](const core::PropertyList& l) {
            v.kind = Kind::List;
            for (const auto& item : l) v.items.push_back(from_property(item, depth + 1));
          },
          [&](const core::PropertyMap& m) {
            v.kind = Kind::Map;
            add_properties(m, depth, v);
          },
          [&](core::DateTimeValue d) { v = string_value(fmt::format("<datetime {}>", d.value)); },
          [&](core::DurationValue d) { v = string_value(fmt::format("<duration {}>", d.value)); },
          [&](const core::Point2D& pt) { v = string_value(fmt::format("<point {} {}>", pt.x, pt.y)); },
          [&](const core::Point3D& pt) {
            v = string_value(fmt::format("<point {} {} {}>", pt.x, pt.y, pt.z));
          },
          [&](const core::PropertyVector& vec) { v = string_value(fmt::format("<vector {}>", vec.size())); },
      },
      p.storage());
  return v;
}

TckValue from_cypher_at(const CypherValue& value, int depth);

// Takes the wrapped value because a path's nodes can be full nodes, references or something else.
// The last case goes back to from_cypher_at without looping, since that function sends only nodes
// and node references here, and both are dealt with by then.
TckValue node_value(const CypherValue& n, int depth) {
  if (n.kind() == CypherValue::Kind::NodeRef)
    return string_value(fmt::format("<node {}>", n.as_node_ref().value));
  if (n.kind() != CypherValue::Kind::Node) return from_cypher_at(n, depth);
  TckValue v;
  v.kind = Kind::Node;
  v.labels = n.as_node().labels;
  add_properties(n.as_node().properties, depth, v);
  return v;
}

// The counterpart of node_value for edges, with the same rule against looping. The edge type goes
// into text, where the parser puts it too.
TckValue relationship_value(const CypherValue& r, int depth) {
  if (r.kind() == CypherValue::Kind::EdgeRef)
    return string_value(fmt::format("<relationship {}>", r.as_edge_ref().id.value));
  if (r.kind() != CypherValue::Kind::Edge) return from_cypher_at(r, depth);
  TckValue v;
  v.kind = Kind::Relationship;
  v.text = r.as_edge().edge_type;
  add_properties(r.as_edge().properties, depth, v);
  return v;
}

// Gives the id from either form of a node. Any other kind gets UINT64_MAX instead of an error.
core::NodeId node_id(const CypherValue& n) {
  if (n.kind() == CypherValue::Kind::Node) return n.as_node().id;
  if (n.kind() == CypherValue::Kind::NodeRef) return n.as_node_ref();
  return core::NodeId{UINT64_MAX};
}

core::NodeId edge_source(const CypherValue& r) {
  if (r.kind() == CypherValue::Kind::Edge) return r.as_edge().source;
  if (r.kind() == CypherValue::Kind::EdgeRef) return r.as_edge_ref().source;
  return core::NodeId{UINT64_MAX};
}

// Converts a query result. Nodes and edges pass their depth on unchanged because add_properties
// adds the level for their values; lists, maps and paths add it here.
TckValue from_cypher_at(const CypherValue& value, int depth) {
  if (depth > kMaxDepth) return string_value("<too deep>");
  TckValue v;
  value.visit(core::util::Overloaded{
      [&](std::monostate) {},
      [&](bool b) {
        v.kind = Kind::Bool;
        v.boolean = b;
      },
      [&](int64_t i) {
        v.kind = Kind::Integer;
        v.integer = i;
      },
      [&](double f) {
        v.kind = Kind::Float;
        v.number = f;
      },
      [&](std::string_view s) { v = string_value(std::string(s)); },
      [&](const CypherList& l) {
        v.kind = Kind::List;
        for (const auto& item : l) v.items.push_back(from_cypher_at(item, depth + 1));
      },
      [&](const CypherMap& m) {
        v.kind = Kind::Map;
        for (const auto& [k, item] : m) v.entries.emplace_back(k, from_cypher_at(item, depth + 1));
      },
      [&](const CypherNode&) { v = node_value(value, depth); },
      [&](const CypherEdge&) { v = relationship_value(value, depth); },
      [&](core::NodeId) { v = node_value(value, depth); },
      [&](CypherEdgeRef) { v = relationship_value(value, depth); },
      [&](const CypherPath& p) {
        v.kind = Kind::Path;
        // Interleaves the two vectors into walking order: node 0, edge 0, node 1 and so on. The
        // bounds check covers the last node, which has no edge behind it.
        for (size_t i = 0; i < p.nodes.size(); ++i) {
          v.items.push_back(node_value(p.nodes[i], depth + 1));
          if (i < p.edges.size()) {
            v.items.push_back(relationship_value(p.edges[i], depth + 1));
            // A step is forward when its edge starts at the node being left. Walking from node 1
            // to node 2 over an edge whose source is 2 gives false, written as "<-[:T]-".
            v.forward.push_back(edge_source(p.edges[i]) == node_id(p.nodes[i]));
          }
        }
      },
      [&](const CypherDate& t) { v = string_value(temporal::text_of(t)); },
      [&](const CypherLocalTime& t) { v = string_value(temporal::text_of(t)); },
      [&](const CypherTime& t) { v = string_value(temporal::text_of(t)); },
      [&](const CypherLocalDateTime& t) { v = string_value(temporal::text_of(t)); },
      [&](const CypherDateTime& t) { v = string_value(temporal::text_of(t)); },
      [&](const CypherDuration& t) { v = string_value(temporal::text_of(t)); },
  });
  return v;
}

}  // namespace

// The result and the error message own their text, so the argument need not outlive the call.
std::expected<TckValue, std::string> parse_tck_value(std::string_view text) {
  return Reader(text).read_all();
}

std::string canonical_text(const TckValue& value, bool unordered_lists) {
  std::string out;
  append_canonical(value, unordered_lists, 0, out);
  return out;
}

TckValue from_cypher(const CypherValue& value) { return from_cypher_at(value, 0); }

TckValue from_stored(const core::PropertyValue& value) { return from_property(value, 0); }

// Converts children before their container, and the first failure ends the whole conversion: a
// node deep inside a list or map makes the entire parameter fail.
std::expected<CypherValue, std::string> to_cypher(const TckValue& value) {
  switch (value.kind) {
    case Kind::Null:
      return CypherValue();
    case Kind::Bool:
      return CypherValue(value.boolean);
    case Kind::Integer:
      return CypherValue(value.integer);
    case Kind::Float:
      return CypherValue(value.number);
    case Kind::String:
      return CypherValue(value.text);
    case Kind::List: {
      CypherList items;
      for (const auto& item : value.items) {
        auto converted = to_cypher(item);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return CypherValue(std::move(items));
    }
    case Kind::Map: {
      std::vector<CypherMap::Entry> entries;
      for (const auto& [k, item] : value.entries) {
        auto converted = to_cypher(item);
        if (!converted) return converted;
        entries.emplace_back(k, std::move(*converted));
      }
      return CypherValue(CypherMap(std::move(entries)));
    }
    case Kind::Node:
    case Kind::Relationship:
    case Kind::Path:
      return std::unexpected(std::string("graph values cannot be parameters"));
  }
  // The switch returns for every enumerator, so this is reached only by a kind outside the
  // enumeration.
  return std::unexpected(std::string("unknown value"));
}

}  // namespace cypher::scenario
