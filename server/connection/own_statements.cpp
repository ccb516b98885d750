/*
 * Answers a small set of statements without the query engine, by matching their text and building
 * the result rows directly from a graph snapshot. Keyword statements are normalised by
 * statement_key and compared by exact_form, while procedure calls go through recognise_procedure.
 * reads_graph then tells whether procedure_rows needs a graph at all. Names are stored in the
 * graph as interned ids, so each builder turns them back into text through the snapshot's
 * interner.
 */
#include "server/connection/own_statements.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/graph/index_key.h"
#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "server/config/cli.h"

namespace server::connection {

namespace {

using cypher::CypherValue;
using cypher::executor::Record;

// Folds ASCII letters only; other bytes, including those of multi-byte characters, pass through
// unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The set has already removed duplicates and put the names in byte order, so the rows need no
// sorting.
StatementRows name_rows(std::string field, const std::set<std::string>& names) {
  StatementRows out{{std::move(field)}, {}};
  out.rows.reserve(names.size());
  for (const std::string& name : names) out.rows.push_back(Record{CypherValue(name)});
  return out;
}

// Every name the snapshot's records use, gathered through `fn(record)`;
// records that vanish between the listing and the fetch are skipped.
template <typename Fn>
void for_each_node(const core::graph::GraphAccess& graph, Fn&& fn) {
  for (const auto id : graph.all_node_ids())
    if (auto node = graph.get_node(id)) fn(**node);
}

template <typename Fn>
void for_each_edge(const core::graph::GraphAccess& graph, Fn&& fn) {
  for (const auto id : graph.all_edge_ids())
    if (auto edge = graph.get_edge(id)) fn(**edge);
}

// A missing column or a non-string value reads as empty text, so sorting never fails on a short
// row. The view points into `row` and must not outlive it.
std::string_view column_text(const Record& row, size_t column) {
  if (column >= row.size() || row[column].kind() != CypherValue::Kind::String) return {};
  return row[column].as_string();
}

}  // namespace

// Upper-cases the whole text, quoted parts included, so the result is good for matching but not
// for running.
std::string statement_key(std::string_view trimmed) {
  return std::string(core::unicode::trim_white_space(core::unicode::to_upper(trimmed)));
}

// The comparison is exact, so `form` must be in upper case like the key. For the form "A B", the
// key "A B;" leaves ";" and matches, while "A B C" leaves " C" and does not.
bool exact_form(std::string_view key, std::string_view form) {
  if (!key.starts_with(form)) return false;
  const std::string_view rest = key.substr(form.size());
  return rest.empty() || rest == ";";
}

std::optional<Procedure> recognise_procedure(std::string_view trimmed) {
  static constexpr std::string_view kCall = "call ";
  // Six is the five characters of "call " plus at least one of a name; the check also keeps the
  // indexing below in range.
  if (trimmed.size() < 6) return std::nullopt;
  for (size_t i = 0; i < kCall.size(); ++i)
    if (fold(trimmed[i]) != kCall[i]) return std::nullopt;
  // Trimming happens on both sides of the parentheses: "CALL  db.labels ()" becomes "db.labels
  // ()", then "db.labels " once the pair is removed, and the trim below drops the last space.
  std::string_view name = core::unicode::trim_white_space(trimmed.substr(kCall.size()));
  while (name.ends_with("()")) name.remove_suffix(2);
  while (name.ends_with('(')) name.remove_suffix(1);
  const std::string lower = core::unicode::to_lower(core::unicode::trim_white_space(name));
  // The texts must be in lower case, because they are compared with the lowered name.
  static constexpr std::array<std::pair<std::string_view, Procedure>, 5> kNames = {{
      {"db.ping", Procedure::Ping},
      {"dbms.components", Procedure::Components},
      {"db.labels", Procedure::Labels},
      {"db.propertykeys", Procedure::PropertyKeys},
      {"db.relationshiptypes", Procedure::RelationshipTypes},
  }};
  for (const auto& [text, procedure] : kNames)
    if (lower == text) return procedure;
  return std::nullopt;
}

// A procedure added later counts as reading the graph unless it is excluded here.
bool reads_graph(Procedure procedure) {
  return procedure != Procedure::Ping && procedure != Procedure::Components;
}

// `graph` may be null only for procedures where reads_graph is false; the other cases dereference
// it unchecked.
StatementRows procedure_rows(Procedure procedure, const core::graph::GraphAccess* graph) {
  std::set<std::string> names;
  switch (procedure) {
    case Procedure::Ping:
      // Neither columns nor rows.
      return {};
    case Procedure::Components:
      return {{"name", "versions", "edition"},
              {Record{CypherValue("Skelvorn"),
                      CypherValue(cypher::CypherList{CypherValue(config::kServerVersion)}),
                      CypherValue("community")}}};
    case Procedure::Labels: {
      const core::Interner& interner = graph->interner();
      for_each_node(*graph, [&](const core::graph::NodeRecord& node) {
        // Two nodes labelled A, B and B give just the rows A and B.
        for (const uint32_t label : node.labels) names.emplace(interner.name_of(label));
      });
      return name_rows("label", names);
    }
    case Procedure::PropertyKeys: {
      const core::Interner& interner = graph->interner();
      // Nodes and relationships feed the same set, so a key used on both is listed once.
      const auto add = [&](uint32_t key) { names.emplace(interner.name_of(key)); };
      for_each_node(*graph,
                    [&](const core::graph::NodeRecord& node) { (void)node.properties.for_each_key(add); });
      for_each_edge(*graph,
                    [&](const core::graph::EdgeRecord& edge) { (void)edge.properties.for_each_key(add); });
      return name_rows("propertyKey", names);
    }
    case Procedure::RelationshipTypes: {
      const core::Interner& interner = graph->interner();
      // Types are gathered from the relationships themselves, so a type that none of them carries
      // is not listed.
      for_each_edge(*graph, [&](const core::graph::EdgeRecord& edge) {
        names.emplace(interner.name_of(edge.edge_type));
      });
      return name_rows("relationshipType", names);
    }
  }
  return {};
}

StatementRows index_info(const core::graph::GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  // The shared pointers keep the definitions alive while they are indexed below. Either may be
  // null; its count vector is then empty and every loop over it is skipped.
  const std::shared_ptr<const core::graph::NodeIndexDefs> node_defs = graph.node_indexes();
  const std::shared_ptr<const core::graph::EdgeIndexDefs> edge_defs = graph.edge_indexes();
  // The entries an index holds are the records that carry its label (type)
  // and an indexable value of its key; counted in the snapshot, so the
  // numbers agree with what the snapshot's lookups list.
  std::vector<int64_t> node_counts(node_defs ? node_defs->size() : 0, 0);
  std::vector<int64_t> edge_counts(edge_defs ? edge_defs->size() : 0, 0);
  // A property that is present but has no index key form is not counted.
  const auto indexable = [](const std::optional<core::PropertyValue>& v) {
    return v.has_value() && core::graph::IndexKey::from_value(*v).has_value();
  };
  // The walk touches every node and tests each definition on it, so it is skipped when there is
  // nothing to count.
  if (!node_counts.empty()) {
    for_each_node(graph, [&](const core::graph::NodeRecord& node) {
      for (size_t i = 0; i < node_counts.size(); ++i) {
        const core::graph::NodeIndexDef& def = (*node_defs)[i];
        if (node.has_label(def.label) && indexable(node.properties.get(def.key))) ++node_counts[i];
      }
    });
  }
  // Definitions without a key are never counted, so the relationships are walked only if at least
  // one definition has a key.
  const bool edge_property_index =
      edge_defs && std::ranges::any_of(*edge_defs, [](const auto& def) { return def.key.has_value(); });
  if (edge_property_index) {
    for_each_edge(graph, [&](const core::graph::EdgeRecord& edge) {
      for (size_t i = 0; i < edge_counts.size(); ++i) {
        const core::graph::EdgeIndexDef& def = (*edge_defs)[i];
        if (def.key && def.rel_type == edge.edge_type && indexable(edge.properties.get(*def.key)))
          ++edge_counts[i];
      }
    });
  }

  StatementRows out{{"index type", "label", "property", "count"}, {}};
  for (size_t i = 0; i < node_counts.size(); ++i) {
    const core::graph::NodeIndexDef& def = (*node_defs)[i];
    out.rows.push_back(Record{CypherValue("label+property"), CypherValue(interner.name_of(def.label)),
                              CypherValue(interner.name_of(def.key)), CypherValue(node_counts[i])});
  }
  for (size_t i = 0; i < edge_counts.size(); ++i) {
    const core::graph::EdgeIndexDef& def = (*edge_defs)[i];
    if (!def.key) continue;
    out.rows.push_back(Record{CypherValue("edge+property"), CypherValue(interner.name_of(def.rel_type)),
                              CypherValue(interner.name_of(*def.key)), CypherValue(edge_counts[i])});
  }
  for (size_t i = 0; i < edge_counts.size(); ++i) {
    const core::graph::EdgeIndexDef& def = (*edge_defs)[i];
    if (def.key) continue;
    // The zero is fixed rather than counted, and the property column is empty because the
    // definition has no key.
    out.rows.push_back(Record{CypherValue("edge+type"), CypherValue(interner.name_of(def.rel_type)),
                              CypherValue(""), CypherValue(int64_t{0})});
  }
  // Text order puts "edge+property" first, then "edge+type", then "label+property", whatever order
  // the loops above added them in.
  sort_rows(out.rows);
  return out;
}

StatementRows constraint_info(const core::graph::GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  StatementRows out{{"constraint type", "label", "properties", "data_type"}, {}};
  const std::shared_ptr<const core::graph::ConstraintSet> constraints = graph.constraints();
  if (!constraints) return out;
  for (const core::graph::Constraint& c : constraints->list()) {
    // Any kind other than Unique is shown as "exists". The single key is wrapped in a list because
    // the column holds a list of properties.
    out.rows.push_back(
        Record{CypherValue(c.kind == core::graph::ConstraintKind::Unique ? "unique" : "exists"),
               CypherValue(interner.name_of(c.label)),
               CypherValue(cypher::CypherList{CypherValue(interner.name_of(c.key))}), CypherValue("")});
  }
  return out;
}

// Orders by the first column, then the second. The sort is stable, so two indexes on the same
// label but different properties keep the order of their definitions.
void sort_rows(std::vector<Record>& rows) {
  std::ranges::stable_sort(rows, [](const Record& a, const Record& b) {
    const int first = column_text(a, 0).compare(column_text(b, 0));
    if (first != 0) return first < 0;
    return column_text(a, 1) < column_text(b, 1);
  });
}

}  // namespace server::connection
