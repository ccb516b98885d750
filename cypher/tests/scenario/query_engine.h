#pragma once

// The scenario runner's binding to this engine: an in-memory database per
// scenario and every query through the engine's entry points, as a server
// runs them: planned first (its failures are compile-time errors), then run
// in a write transaction that commits on success and rolls back on failure
// when the plan writes, else in a read transaction.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/tests/scenario/scenario_runner.h"

namespace cypher::scenario {

struct QueryEngineOptions {
  bool optimizer = true;
  // Each query's time limit, counted from its start.
  std::optional<std::chrono::milliseconds> timeout;
};

class QueryEngine final : public Engine {
 public:
  explicit QueryEngine(QueryEngineOptions options);

  void reset() override;
  QueryOutcome execute(std::string_view query, const CypherMap& params) override;
  [[nodiscard]] GraphState state() override;
  // In this thread's procedure registry, where the queries run.
  bool declare_procedure(const procedure::ProcedureSignature& signature) override;
  bool limit_queries(std::optional<std::chrono::milliseconds> timeout,
                     std::optional<uint64_t> budget_bytes) override;

 private:
  QueryEngineOptions options_;
  // A scenario's own limits, until the next reset.
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<uint64_t> budget_;
  std::vector<std::string> declared_;
  std::unique_ptr<core::tx::TxManager> db_;
};

// Full node and relationship values for the references a row holds, read
// from `graph`, so results can be shown without it.
[[nodiscard]] CypherValue resolve_entities(const core::graph::GraphAccess& graph, const CypherValue& value);

}  // namespace cypher::scenario
