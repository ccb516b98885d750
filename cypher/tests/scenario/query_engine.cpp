#include "cypher/tests/scenario/query_engine.h"

#include <fmt/format.h>

#include "cypher/parser/parse.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"
#include "cypher/tests/scenario/tck_value.h"

namespace cypher::scenario {

namespace {

using core::graph::GraphAccess;

core::PropertyMap property_map(const GraphAccess& graph, const core::graph::CompactProps& props) {
  std::vector<core::PropertyMap::Entry> entries;
  props.for_each([&](uint32_t key, core::PropertyValue value) {
    entries.emplace_back(std::string(graph.interner().name_of(key)), std::move(value));
  });
  return core::PropertyMap(std::move(entries));
}

CypherValue full_node(const GraphAccess& graph, core::NodeId id) {
  auto record = graph.get_node(id);
  if (!record) return CypherValue(id);
  CypherNode node{id, {}, property_map(graph, (*record)->properties)};
  for (uint32_t label : (*record)->labels) node.labels.emplace_back(graph.interner().name_of(label));
  return CypherValue(std::move(node));
}

CypherValue full_edge(const GraphAccess& graph, const CypherEdgeRef& ref) {
  auto record = graph.get_edge(ref.id);
  if (!record) return CypherValue(ref);
  return CypherValue(CypherEdge{ref.id, std::string(graph.interner().name_of((*record)->edge_type)),
                                (*record)->source, (*record)->target,
                                property_map(graph, (*record)->properties)});
}

// Results can nest without bound; the notation is compared only to a depth
// no scenario reaches, so deeper parts stay as they are.
CypherValue resolve_at(const GraphAccess& graph, const CypherValue& value, int depth) {
  if (depth > 200) return value;
  switch (value.kind()) {
    case CypherValue::Kind::NodeRef:
      return full_node(graph, value.as_node_ref());
    case CypherValue::Kind::EdgeRef:
      return full_edge(graph, value.as_edge_ref());
    case CypherValue::Kind::List: {
      CypherList items;
      for (const auto& item : value.as_list()) items.push_back(resolve_at(graph, item, depth + 1));
      return CypherValue(std::move(items));
    }
    case CypherValue::Kind::Map: {
      std::vector<CypherMap::Entry> entries;
      for (const auto& [k, item] : value.as_map())
        entries.emplace_back(k, resolve_at(graph, item, depth + 1));
      return CypherValue(CypherMap(std::move(entries)));
    }
    case CypherValue::Kind::Path: {
      CypherPath path;
      for (const auto& n : value.as_path().nodes) path.nodes.push_back(resolve_at(graph, n, depth + 1));
      for (const auto& e : value.as_path().edges) path.edges.push_back(resolve_at(graph, e, depth + 1));
      return CypherValue(std::move(path));
    }
    default:
      return value;
  }
}

}  // namespace

CypherValue resolve_entities(const GraphAccess& graph, const CypherValue& value) {
  return resolve_at(graph, value, 0);
}

QueryEngine::QueryEngine(QueryEngineOptions options) : options_(options) { reset(); }

void QueryEngine::reset() { store_ = std::make_unique<core::graph::GraphStore>(); }

QueryOutcome QueryEngine::execute(std::string_view query, const CypherMap& params) {
  (void)params;
  QueryOutcome outcome;
  auto compile_error = [&](QueryError e) {
    outcome.error = std::move(e);
    outcome.failed_at_compile_time = true;
    return outcome;
  };
  auto parsed = parser::parse(query);
  if (!parsed) return compile_error(parsed.error());
  auto analysis = semantic::analyze(parsed->statement);
  if (!analysis) return compile_error(analysis.error());
  auto catalog = planner::index_catalog(*store_);
  auto plan = planner::plan_statement(parsed->statement, *analysis, catalog);
  if (!plan) return compile_error(plan.error());
  outcome.error = QueryError::runtime("query execution is not available");
  return outcome;
}

GraphState QueryEngine::state() {
  GraphState state;
  const GraphAccess& graph = *store_;
  for (core::NodeId id : graph.all_node_ids()) {
    state.nodes.insert(id.value);
    auto record = graph.get_node(id);
    if (!record) continue;
    for (uint32_t label : (*record)->labels) state.labels.emplace(graph.interner().name_of(label));
    (*record)->properties.for_each([&](uint32_t key, const core::PropertyValue& value) {
      state.properties.insert(fmt::format("n{}.{}={}", id.value, graph.interner().name_of(key),
                                          canonical_text(from_stored(value), false)));
    });
  }
  for (core::EdgeId id : graph.all_edge_ids()) {
    state.relationships.insert(id.value);
    auto record = graph.get_edge(id);
    if (!record) continue;
    (*record)->properties.for_each([&](uint32_t key, const core::PropertyValue& value) {
      state.properties.insert(fmt::format("r{}.{}={}", id.value, graph.interner().name_of(key),
                                          canonical_text(from_stored(value), false)));
    });
  }
  return state;
}

}  // namespace cypher::scenario
