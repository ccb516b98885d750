#pragma once

// Runs scenario files (the Gherkin dialect of the openCypher conformance
// suite) against a query engine: each scenario on a fresh database, setup
// queries, parameters, the query under test, then its expected rows (in any
// order or in order, lists optionally unordered), its expected error (by
// class and phase, never by text) and its side effects (graph state before
// and after, diffed).
//
// The engine is behind `Engine`, so the runner can drive the real query
// engine, a server, or a test double.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/procedure/procedure_registry.h"
#include "cypher/query_error.h"
#include "cypher/tests/scenario/gherkin.h"

namespace cypher::scenario {

struct QueryOutcome {
  std::vector<std::string> columns;
  // Node and relationship references already resolved to full values.
  std::vector<std::vector<CypherValue>> rows;
  std::optional<QueryError> error;
  // Other readings of `error` that the engine's client cannot tell from it
  // (kinds a wire protocol reports under one code): an expected error
  // matches when `error` or any of these does.
  std::vector<QueryError> alternatives;
  // The error came before execution began (parse, checks, planning).
  bool failed_at_compile_time = false;
};

// What side effects are measured on: entity ids, the labels in use, and
// one "entity.key=value" text per property.
struct GraphState {
  std::set<uint64_t> nodes;
  std::set<uint64_t> relationships;
  std::set<std::string> labels;
  std::set<std::string> properties;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // A fresh, empty database.
  virtual void reset() = 0;
  virtual QueryOutcome execute(std::string_view query, const CypherMap& params) = 0;
  [[nodiscard]] virtual GraphState state() = 0;
  // The project's own durability steps: the database restarts, from its
  // files as a crash leaves them or after a clean shutdown. False when the
  // engine cannot (the scenario is then skipped).
  virtual bool restart([[maybe_unused]] bool after_crash) { return false; }
  // Makes a procedure callable until the next reset(): its signature and
  // the rows it answers, as the rows whose arguments equal the call's.
  // False when the engine cannot (the scenario is then skipped).
  virtual bool declare_procedure([[maybe_unused]] const procedure::ProcedureSignature& signature) {
    return false;
  }
  // Gives the queries from now on until the next reset() a time limit or a
  // memory budget of their own (none: the engine's), as a server would.
  // False when the engine cannot (the scenario is then skipped).
  virtual bool limit_queries([[maybe_unused]] std::optional<std::chrono::milliseconds> timeout,
                             [[maybe_unused]] std::optional<uint64_t> budget_bytes) {
    return false;
  }
};

enum class Verdict { Passed, Failed, Skipped };

struct ScenarioResult {
  std::string file;
  std::string feature;
  std::string scenario;
  int line = 0;
  int example = 0;  // as in Scenario
  Verdict verdict = Verdict::Passed;
  std::string reason;  // why it failed or was skipped
  // Skipped for what the engine cannot do (declare a procedure, restart).
  bool engine_cannot = false;
};

struct RunnerOptions {
  // Where "Given the <name> graph" finds <name>/<name>.cypher; empty skips
  // such scenarios.
  std::filesystem::path graphs_dir;
  // Prints, for each query under test, its wall time, the resident memory
  // before it and the peak while it ran, and how it ended.
  bool measure = false;
};

[[nodiscard]] ScenarioResult run_scenario(Engine& engine, const Scenario& scenario,
                                          const RunnerOptions& options);

// Every scenario of one feature file; a file that does not parse is one
// failed result.
[[nodiscard]] std::vector<ScenarioResult> run_feature_file(Engine& engine, const std::filesystem::path& file,
                                                           const RunnerOptions& options);

// The .feature files below each path (files themselves, folders searched
// recursively), sorted.
[[nodiscard]] std::vector<std::filesystem::path> feature_files(
    const std::vector<std::filesystem::path>& paths);

// The procedure a step "there exists a procedure NAME(ARGS) :: (OUTPUTS):"
// declares, with the rows of its table (a header naming arguments and
// outputs, then one row of values each).
[[nodiscard]] std::expected<procedure::ProcedureSignature, std::string> parse_procedure_step(
    std::string_view text, const std::vector<std::vector<std::string>>& table);

// The notation of a side-effect key ("+nodes", "-properties", …) with the
// count the two states differ by.
[[nodiscard]] std::vector<std::pair<std::string, int64_t>> side_effects(const GraphState& before,
                                                                        const GraphState& after);

}  // namespace cypher::scenario
