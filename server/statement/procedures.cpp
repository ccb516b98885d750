/*
 * Builds the procedure signatures and hands them to the engine in one batch. Some carry fixed
 * rows, set while the signature is built; those from name_list carry a produce callback that reads
 * names from the graph passed to it. Control enters through install_builtin_procedures, which
 * guards the batch with a once flag.
 */
#include "server/statement/procedures.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cypher/procedure/procedure_registry.h"
#include "server/config/cli.h"
#include "server/lib/graph_schema.h"

namespace server::statement {

namespace {

using cypher::CypherValue;
using cypher::ValueMap;
using cypher::procedure::ProcedureSignature;
using NameList = std::vector<std::string> (*)(const core::graph::GraphAccess&);

ProcedureSignature name_list(std::string name, std::string output, NameList names) {
  ProcedureSignature signature{.name = std::move(name), .args = {}, .outputs = {{output, 0}}, .rows = {}};
  // Captures by value, since the callback outlives this call. The row key is the declared output,
  // so db.labels over A and B gives {label: A}, {label: B}; no names give no rows.
  signature.produce =
      [output, names](const core::graph::GraphAccess& graph) -> cypher::QueryExpected<std::vector<ValueMap>> {
    std::vector<ValueMap> rows;
    for (std::string& value : names(graph)) {
      ValueMap row;
      row.emplace(output, CypherValue(std::move(value)));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  return signature;
}

std::vector<ProcedureSignature> builtin_procedures() {
  ValueMap component;
  component.emplace("name", CypherValue("Skelvorn"));
  // A list even for the single version.
  component.emplace("versions", CypherValue(cypher::CypherList{CypherValue(config::kServerVersion)}));
  component.emplace("edition", CypherValue("community"));
  std::vector<ProcedureSignature> out;
  out.push_back({.name = "db.ping", .args = {}, .outputs = {}, .rows = {}});
  out.push_back({.name = "dbms.components",
                 .args = {},
                 .outputs = {{"name", 0}, {"versions", 0}, {"edition", 0}},
                 .rows = {std::move(component)}});
  out.push_back(name_list("db.labels", "label", &lib::label_names));
  out.push_back(name_list("db.propertyKeys", "propertyKey", &lib::property_key_names));
  out.push_back(name_list("db.relationshipTypes", "relationshipType", &lib::relationship_type_names));
  return out;
}

}  // namespace

void install_builtin_procedures() {
  static std::once_flag once;
  // Concurrent first callers wait here until the installation ends; if it throws, the next call
  // tries again.
  std::call_once(once, [] { cypher::procedure::install_builtins(builtin_procedures()); });
}

}  // namespace server::statement
