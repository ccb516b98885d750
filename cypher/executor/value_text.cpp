/*
 * Turns a CypherValue into display text. Scalars go straight to the output, while lists, maps,
 * nodes, edges and paths write their opening and leave the rest on a stack of pending items. The
 * loop in write takes items off until the stack is empty, so nesting costs heap memory and not
 * call depth. Strings are quoted but not escaped, so the text cannot in general be parsed back.
 */
#include "cypher/executor/value_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <vector>

#include "core/format/float_text.h"
#include "core/util/overloaded.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/temporal/text_form.h"

namespace cypher::executor {

namespace {

// What is left to write: a value, or a piece of text.
struct Item {
  // Null means the item is its text. Otherwise the pointed-to value must stay alive until the item
  // is taken off the stack.
  const CypherValue* value = nullptr;
  std::string text;
};

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void write(const CypherValue& root) {
    work_.push_back({&root, {}});
    while (!work_.empty()) {
      // Moved out before it is handled, since one() may push onto work_ and reallocate it, which
      // would invalidate a reference to its last element.
      Item item = std::move(work_.back());
      work_.pop_back();
      if (item.value == nullptr) {
        out_ += item.text;
      } else {
        one(*item.value);
      }
    }
  }

 private:
  // Items to write after the current one, in writing order; they go onto
  // the stack reversed.
  class Later {
   public:
    explicit Later(std::vector<Item>& work) : work_(work), start_(work.size()) {}
    // The stack gives back its last item first, so the part added since start_ is reversed. For
    // [1, null] the items 1, comma, null, bracket are turned round and 1 is popped first. Items
    // below start_ belong to enclosing values and keep their place.
    ~Later() { std::reverse(work_.begin() + static_cast<ptrdiff_t>(start_), work_.end()); }
    void text(std::string t) { work_.push_back({nullptr, std::move(t)}); }
    void value(const CypherValue& v) { work_.push_back({&v, {}}); }

   private:
    std::vector<Item>& work_;
    size_t start_;
  };

  // A stored property, converted and kept alive until the walk ends.
  const CypherValue& stored(const core::PropertyValue& value) {
    return converted_.emplace_back(stored_values::from_property(value));
  }

  void properties(Later& later, const core::PropertyMap& props) {
    // No properties means no braces at all, so a node can read (id=7), whereas an empty map is
    // written {}.
    if (props.empty()) return;
    bool first = true;
    for (const auto& [key, value] : props) {
      // The leading space sets the brace off from the id, labels or edge ends already written.
      later.text(fmt::format("{}{}: ", first ? " {" : ", ", key));
      later.value(stored(value));
      first = false;
    }
    later.text("}");
  }

  void one(const CypherValue& value) {
    value.visit(core::util::Overloaded{
        [&](std::monostate) { out_ += "null"; },
        [&](bool b) { out_ += b ? "true" : "false"; },
        [&](int64_t i) { fmt::format_to(std::back_inserter(out_), "{}", i); },
        [&](double f) { out_ += float_text(f); },
        [&](std::string_view s) {
          out_ += '"';
          out_ += s;
          out_ += '"';
        },
        [&](const CypherList& list) {
          out_ += '[';
          Later later(work_);
          for (size_t i = 0; i < list.size(); ++i) {
            if (i > 0) later.text(", ");
            later.value(list[i]);
          }
          later.text("]");
        },
        [&](const CypherMap& map) {
          out_ += '{';
          Later later(work_);
          bool first = true;
          for (const auto& [key, item] : map) {
            later.text(fmt::format("{}{}: ", first ? "" : ", ", key));
            later.value(item);
            first = false;
          }
          later.text("}");
        },
        [&](const CypherNode& node) {
          fmt::format_to(std::back_inserter(out_), "(id={}", node.id.value);
          for (const std::string& label : node.labels) fmt::format_to(std::back_inserter(out_), ":{}", label);
          Later later(work_);
          properties(later, node.properties);
          later.text(")");
        },
        [&](const CypherEdge& edge) {
          fmt::format_to(std::back_inserter(out_), "[id={}:{} {}->{}", edge.id.value, edge.edge_type,
                         edge.source.value, edge.target.value);
          Later later(work_);
          properties(later, edge.properties);
          later.text("]");
        },
        [&](core::NodeId id) { fmt::format_to(std::back_inserter(out_), "(id={})", id.value); },
        [&](CypherEdgeRef ref) {
          fmt::format_to(std::back_inserter(out_), "[id={}:etype#{} {}->{}]", ref.id.value,
                         ref.edge_type_id.value, ref.source.value, ref.target.value);
        },
        [&](const CypherPath& path) {
          out_ += '<';
          Later later(work_);
          for (size_t i = 0; i < path.nodes.size(); ++i) {
            if (i > 0) {
              later.text("-");
              // With too few edges the two dashes are still written, as in <(id=1)--(id=2)>. Edges
              // beyond the gaps between nodes are left out.
              if (i - 1 < path.edges.size()) later.value(path.edges[i - 1]);
              later.text("-");
            }
            later.value(path.nodes[i]);
          }
          later.text(">");
        },
        [&](const CypherDate& v) { temporal::append_text(v, out_); },
        [&](const CypherLocalTime& v) { temporal::append_text(v, out_); },
        [&](const CypherTime& v) { temporal::append_text(v, out_); },
        [&](const CypherLocalDateTime& v) { temporal::append_text(v, out_); },
        [&](const CypherDateTime& v) { temporal::append_text(v, out_); },
        [&](const CypherDuration& v) { temporal::append_text(v, out_); },
    });
  }

  std::string& out_;
  std::vector<Item> work_;
  // A deque, because emplace_back keeps references to its existing elements valid. work_ holds
  // pointers to these values, and a vector would leave them dangling when it grew.
  std::deque<CypherValue> converted_;
};

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0, so the sign has to come from signbit. Past this line the value is
  // finite and nonzero.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  return core::format::layout_plain(core::format::shortest_decimal(value));
}

// Adds to whatever out already holds. Each call has its own writer, so converted properties are
// freed when it returns.
void append_value_text(std::string& out, const CypherValue& value) { TextWriter(out).write(value); }

std::string value_text(const CypherValue& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

}  // namespace cypher::executor
