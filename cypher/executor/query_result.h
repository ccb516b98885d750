#pragma once

// QueryResult: the complete answer to one query, as the servers send it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/frame/update_counters.h"

namespace cypher::executor {

// What a query did, as the servers report it ("r", "w", "rw", "s").
enum class QueryType : uint8_t {
  Read = 0,
  Write = 1,
  ReadWrite = 2,  // wrote and returns rows
  Schema = 3,
};

[[nodiscard]] std::string_view query_type_text(QueryType type);

// The eleven update counters of a run, in the order clients receive them.
using QueryStats = frame::UpdateCounts;

// One value per column, in column order.
using Record = std::vector<CypherValue>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<Record> rows;
  // The plan description of EXPLAIN and PROFILE; absent after a plain run.
  std::optional<CypherValue> plan;
  QueryStats stats;
  QueryType query_type = QueryType::Read;
};

}  // namespace cypher::executor
