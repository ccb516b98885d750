#pragma once

// The scenario runner's binding to a running server, seen through a client
// driver: a bridge program (server/tests/driver/tck_bolt_bridge.mjs, under
// node) starts the server and answers one JSON line per request (its header
// gives the forms). Each scenario starts from an emptied database of the
// one server.
//
// What a client cannot see is read from what it can: an error's kind from
// its status code (every kind that code stands for is a reading, see
// QueryOutcome::alternatives) and its phase from whether the query fails
// under EXPLAIN too. The graph state is read by queries. Procedures cannot
// be declared, nor the database restarted: those scenarios are skipped.

#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "cypher/tests/scenario/scenario_runner.h"

namespace cypher::scenario {

class DriverEngine final : public Engine {
 public:
  // Starts `node bridge`; on failure the engine is not started (started()).
  DriverEngine(const std::filesystem::path& node, const std::filesystem::path& bridge);
  ~DriverEngine() override;
  DriverEngine(const DriverEngine&) = delete;
  DriverEngine& operator=(const DriverEngine&) = delete;

  [[nodiscard]] bool started() const { return to_bridge_ != nullptr && from_bridge_ != nullptr; }

  void reset() override;
  QueryOutcome execute(std::string_view query, const CypherMap& params) override;
  [[nodiscard]] GraphState state() override;

  // Waits for the bridge to stop the server; false when it reported a
  // failure (a sanitizer's finding in the server's output among them).
  [[nodiscard]] bool finish();

 private:
  // One request and its answer; a bridge that fails or ends stops the run.
  boost::json::value ask(const boost::json::value& request);

  FILE* to_bridge_ = nullptr;
  FILE* from_bridge_ = nullptr;
  int pid_ = -1;
};

// A result value in the bridge's form.
[[nodiscard]] std::expected<CypherValue, std::string> value_from_bridge(const boost::json::value& json);

// Every kind whose status code is `code`, in the kinds' order.
[[nodiscard]] std::vector<QueryError::Kind> kinds_of_status_code(std::string_view code);

}  // namespace cypher::scenario
