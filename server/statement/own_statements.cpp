/*
 * Recognises statement forms in an upper-cased key and builds the index and constraint listings
 * from a graph view. The text helpers work by bytes: a key is made once, then matched whole or by
 * prefix, while find_ascii_folded searches text that kept its own case. The listings resolve
 * interned names into plain values, so their rows can be sorted and sent as ordinary records.
 */
#include "server/statement/own_statements.h"

#include <algorithm>
#include <utility>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "server/lib/graph_schema.h"

namespace server::statement {

namespace {

using cypher::CypherValue;
using cypher::executor::Record;

std::string_view column_text(const Record& row, size_t column) {
  // A missing or non-string column reads as empty, so sort_rows can compare rows of any shape.
  if (column >= row.size() || row[column].kind() != CypherValue::Kind::String) return {};
  return row[column].as_string();
}

}  // namespace

std::string statement_key(std::string_view trimmed) {
  return std::string(core::unicode::trim_white_space(core::unicode::to_upper(trimmed)));
}

bool exact_form(std::string_view key, std::string_view form) {
  if (!key.starts_with(form)) return false;
  const std::string_view rest = key.substr(form.size());
  // "SHOW ALIASES;" matches, but "SHOW ALIASES ;" does not, since the blank stays in the rest.
  return rest.empty() || rest == ";";
}

std::string_view prefix_tail(std::string_view key, std::string_view words) {
  // The key must be at least as long as the words, or substr throws; parse_database_statement
  // tests starts_with first.
  std::string_view tail = core::unicode::trim_white_space(key.substr(words.size()));
  while (tail.ends_with(';')) tail.remove_suffix(1);
  return core::unicode::trim_white_space(tail);
}

size_t find_ascii_folded(std::string_view text, std::string_view upper_word) {
  // Only the text is folded, so a lower-case letter in the word would never match.
  const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // Adding on the left avoids unsigned wrap-around when the text is shorter than the word.
  for (size_t at = 0; at + upper_word.size() <= text.size(); ++at) {
    bool same = true;
    for (size_t i = 0; same && i < upper_word.size(); ++i) same = upper(text[at + i]) == upper_word[i];
    if (same) return at;
  }
  return std::string_view::npos;
}

StatementRows index_info(const core::graph::GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  const std::shared_ptr<const core::graph::NodeIndexDefs> node_defs = graph.node_indexes();
  const std::shared_ptr<const core::graph::EdgeIndexDefs> edge_defs = graph.edge_indexes();
  // Counts are matched to definitions by position: counts.node[i] belongs to (*node_defs)[i], and
  // likewise for edges. The shared pointers keep both definition sets alive through the loops.
  const lib::IndexEntryCounts counts = lib::index_entry_counts(graph, node_defs.get(), edge_defs.get());

  StatementRows out{{"index type", "label", "property", "count"}, {}};
  for (size_t i = 0; i < counts.node.size(); ++i) {
    const core::graph::NodeIndexDef& def = (*node_defs)[i];
    out.rows.push_back(Record{CypherValue("label+property"), CypherValue(interner.name_of(def.label)),
                              CypherValue(interner.name_of(def.key)), CypherValue(counts.node[i])});
  }
  for (size_t i = 0; i < counts.edge.size(); ++i) {
    const core::graph::EdgeIndexDef& def = (*edge_defs)[i];
    // An edge index without a key covers the type alone and gets its row in the next loop.
    if (!def.key) continue;
    out.rows.push_back(Record{CypherValue("edge+property"), CypherValue(interner.name_of(def.rel_type)),
                              CypherValue(interner.name_of(*def.key)), CypherValue(counts.edge[i])});
  }
  for (size_t i = 0; i < counts.edge.size(); ++i) {
    const core::graph::EdgeIndexDef& def = (*edge_defs)[i];
    if (def.key) continue;
    // The count of a type index is a fixed 0, not a measured number.
    out.rows.push_back(Record{CypherValue("edge+type"), CypherValue(interner.name_of(def.rel_type)),
                              CypherValue(""), CypherValue(int64_t{0})});
  }
  // The type names sort as "edge+property", "edge+type", "label+property". Rows equal in type and
  // label keep the order of their definitions, since the property is not compared.
  sort_rows(out.rows);
  return out;
}

StatementRows constraint_info(const core::graph::GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  StatementRows out{{"constraint type", "label", "properties", "data_type"}, {}};
  const std::shared_ptr<const core::graph::ConstraintSet> constraints = graph.constraints();
  // Without a constraint set the answer still carries its field names, with no rows.
  if (!constraints) return out;
  for (const core::graph::Constraint& c : constraints->list()) {
    out.rows.push_back(
        Record{CypherValue(c.kind == core::graph::ConstraintKind::Unique ? "unique" : "exists"),
               CypherValue(interner.name_of(c.label)),
               CypherValue(cypher::CypherList{CypherValue(interner.name_of(c.key))}), CypherValue("")});
  }
  return out;
}

void sort_rows(std::vector<Record>& rows) {
  std::ranges::stable_sort(rows, [](const Record& a, const Record& b) {
    const int first = column_text(a, 0).compare(column_text(b, 0));
    if (first != 0) return first < 0;
    return column_text(a, 1) < column_text(b, 1);
  });
}

}  // namespace server::statement
