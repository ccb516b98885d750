/*
 * Plans a query, runs it in the kind of transaction its plan needs, and copies the answer out as
 * values that can be read after that transaction has ended. References in the rows are expanded
 * through the same transaction that produced them, so the row walk happens inside execute.
 * Declared procedures and scenario limits last until reset and have to be set after it. state()
 * reduces the graph to plain sets, to be compared before and after a query.
 */
#include "cypher/tests/scenario/query_engine.h"

#include <fmt/format.h>

#include "core/tx/read_tx.h"
#include "core/tx/unregistered_read_view.h"
#include "core/tx/write_tx.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/tests/scenario/tck_value.h"

namespace cypher::scenario {

namespace {

using core::graph::GraphAccess;

// Keys are stored as interned numbers, so each is turned back into its name through the graph's
// interner and copied into an owned string.
core::PropertyMap property_map(const GraphAccess& graph, const core::graph::CompactProps& props) {
  std::vector<core::PropertyMap::Entry> entries;
  props.for_each([&](uint32_t key, core::PropertyValue value) {
    entries.emplace_back(std::string(graph.interner().name_of(key)), std::move(value));
  });
  return core::PropertyMap(std::move(entries));
}

// Without a record for the id the bare reference comes back, so the row keeps its width.
CypherValue full_node(const GraphAccess& graph, core::NodeId id) {
  auto record = graph.get_node(id);
  if (!record) return CypherValue(id);
  CypherNode node{id, {}, property_map(graph, (*record)->properties)};
  for (uint32_t label : (*record)->labels) node.labels.emplace_back(graph.interner().name_of(label));
  return CypherValue(std::move(node));
}

// The endpoints stay as the record holds them and are not expanded into nodes; without a record
// the reference is kept.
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
  // resolve_entities starts at depth 0, so a reference inside 200 nested lists is still expanded
  // and one inside 201 is returned as it is.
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

// Calling reset here creates db_, which execute and state dereference without a check.
QueryEngine::QueryEngine(QueryEngineOptions options) : options_(options) { reset(); }

void QueryEngine::reset() {
  db_ = std::make_unique<core::tx::TxManager>(core::graph::GraphStore());
  // The registry lives outside db_, so replacing the database alone would leave this scenario's
  // procedures callable in the next one.
  for (const std::string& name : declared_) procedure::registry().remove(name);
  declared_.clear();
  timeout_.reset();
  budget_.reset();
}

bool QueryEngine::declare_procedure(const procedure::ProcedureSignature& signature) {
  declared_.push_back(signature.name);
  procedure::registry().add(signature);
  return true;
}

bool QueryEngine::limit_queries(std::optional<std::chrono::milliseconds> timeout,
                                std::optional<uint64_t> budget_bytes) {
  // An absent argument leaves the earlier limit alone: a call with only a timeout, then one with
  // only a budget, leave both in force.
  if (timeout) timeout_ = timeout;
  if (budget_bytes) budget_ = budget_bytes;
  return true;
}

QueryOutcome QueryEngine::execute(std::string_view query, const CypherMap& params) {
  ValueMap param_map;
  for (const auto& [name, value] : params) param_map.emplace(name, value);
  // A scenario's own limit wins over the one in the options. With neither, the deadline is
  // cleared, because one set for an earlier query would otherwise carry over.
  if (const auto timeout = timeout_ ? timeout_ : options_.timeout)
    executor::set_query_deadline(*timeout);
  else
    executor::clear_query_deadline();
  // Built after the deadline is settled, since it reads that deadline back, and kept as a local so
  // it covers planning, execution and the expansion of rows.
  executor::QueryScope scope(
      std::make_shared<const frame::QueryContext>(std::move(param_map), executor::query_deadline(), budget_));
  const executor::QueryOptions options{.optimize = options_.optimizer};

  QueryOutcome outcome;
  auto planned = executor::plan_query(db_->unregistered_view(), query, options);
  if (!planned) {
    outcome.error = std::move(planned).error();
    outcome.failed_at_compile_time = true;
    return outcome;
  }
  // Takes the graph as an argument because rows must be expanded through the transaction that ran
  // the query, before it commits. On an error it stores only the error and returns false, which
  // keeps the write path from committing.
  auto fill = [&](QueryExpected<executor::QueryResult> result, const GraphAccess& graph) {
    if (!result) {
      outcome.error = std::move(result).error();
      return false;
    }
    outcome.columns = std::move(result->columns);
    for (executor::Record& record : result->rows) {
      std::vector<CypherValue> row;
      for (const CypherValue& value : record) row.push_back(resolve_entities(graph, value));
      outcome.rows.push_back(std::move(row));
    }
    return true;
  };
  if (planned->plan.has_writes() || planned->plan.is_schema_command()) {
    core::tx::WriteTx tx = db_->begin_write();
    // A failed write leaves nothing behind: the transaction rolls back.
    if (fill(executor::run_planned(planned->plan, planned->mode, tx), tx)) (void)tx.commit();
    return outcome;
  }
  auto tx = db_->begin_read();
  if (!tx) {
    // failed_at_compile_time stays false, so this counts as a run-time error: planning has already
    // succeeded.
    outcome.error = QueryError(std::move(tx).error());
    return outcome;
  }
  fill(executor::run_planned(planned->plan, planned->mode, *tx), *tx);
  return outcome;
}

GraphState QueryEngine::state() {
  GraphState state;
  auto tx = db_->begin_read();
  VERIFY(tx.has_value());
  const GraphAccess& graph = *tx;
  for (core::NodeId id : graph.all_node_ids()) {
    state.nodes.insert(id.value);
    auto record = graph.get_node(id);
    if (!record) continue;
    for (uint32_t label : (*record)->labels) state.labels.emplace(graph.interner().name_of(label));
    (*record)->properties.for_each([&](uint32_t key, const core::PropertyValue& value) {
      // The prefix keeps node 3 and relationship 3 apart. The value is part of the text, so a
      // changed property shows as one entry gone and one new.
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
