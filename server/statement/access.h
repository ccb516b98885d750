#pragma once

// What a planned statement does to its database, decided from its plan and
// never from its words: whether it needs the writer, and the privilege a
// user's role needs to run it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cypher/executor/run_query.h"
#include "server/auth/auth_catalog.h"

namespace server::statement {

// Reads only; changes data; changes the schema or the statistics (index and
// constraint commands, ANALYZE GRAPH). EXPLAIN only reads.
enum class Access : uint8_t { Read, Write, Schema };
[[nodiscard]] Access plan_access(const cypher::planner::LogicalPlan& plan, cypher::parser::ExplainMode mode);
[[nodiscard]] Access plan_access(const cypher::executor::PlannedStatement& planned);

// The refusal by role of a statement whose plan has `access`: "write
// privilege required" for anything but a read by a READER; none otherwise,
// and none without a user (`role` none).
[[nodiscard]] std::optional<std::string_view> privilege_refusal(Access access,
                                                                std::optional<auth::Role> role);

}  // namespace server::statement
