#pragma once

// The scenario runner's binding to this engine: an in-memory graph store per
// scenario and every query through the engine's one entry point.

#include <memory>

#include "core/graph/store.h"
#include "cypher/tests/scenario/scenario_runner.h"

namespace cypher::scenario {

struct QueryEngineOptions {
  bool optimizer = true;
};

class QueryEngine final : public Engine {
 public:
  explicit QueryEngine(QueryEngineOptions options);

  void reset() override;
  QueryOutcome execute(std::string_view query, const CypherMap& params) override;
  [[nodiscard]] GraphState state() override;

 private:
  QueryEngineOptions options_;
  std::unique_ptr<core::graph::GraphStore> store_;
};

// Full node and relationship values for the references a row holds, read
// from `graph`, so results can be shown without it.
[[nodiscard]] CypherValue resolve_entities(const core::graph::GraphAccess& graph, const CypherValue& value);

}  // namespace cypher::scenario
