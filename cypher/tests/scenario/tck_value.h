#pragma once

// The value notation of scenario tables: null, true, 12, -1.5, 1e10, NaN,
// 'text', [1, 2], {k: 'v'}, nodes (:A:B {k: 1}), relationships [:T {k: 1}]
// and paths <(:A)-[:T]->(:B)<-[:U]-()>. Expected cells and query results are
// both brought into one canonical text (labels and map keys sorted, one float
// form), and rows compare by that text. Temporal results compare by their
// text, as the notation writes them as strings.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/cypher_value.h"

namespace cypher::scenario {

struct TckValue {
  // Defined out of line: clang cannot tell whether a pair holding this type
  // is default-constructible while the type is still being defined.
  TckValue();

  enum class Kind { Null, Bool, Integer, Float, String, List, Map, Node, Relationship, Path };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::string text;  // strings; a relationship's type
  // List elements; a path's nodes and relationships in walking order
  // (node, relationship, node, …).
  std::vector<TckValue> items;
  // Map entries; the properties of a node or relationship.
  std::vector<std::pair<std::string, TckValue>> entries;
  std::vector<std::string> labels;
  // A path's relationships: true when walked from source to target.
  std::vector<bool> forward;
};

[[nodiscard]] std::expected<TckValue, std::string> parse_tck_value(std::string_view text);

// The canonical text; with `unordered_lists` the elements of every list are
// sorted by their own canonical text.
[[nodiscard]] std::string canonical_text(const TckValue& value, bool unordered_lists);

// A query result in the notation. Node and relationship references cannot be
// shown without the graph: the engine resolves them before this is called
// (a left-over reference shows as its id, which never matches a cell).
[[nodiscard]] TckValue from_cypher(const CypherValue& value);

// A stored property value in the notation (temporal texts unprefixed).
[[nodiscard]] TckValue from_stored(const core::PropertyValue& value);

// A parameter value: everything but nodes, relationships and paths.
[[nodiscard]] std::expected<CypherValue, std::string> to_cypher(const TckValue& value);

}  // namespace cypher::scenario
