/*
 * Reads parameters through the query context bound to the calling thread, and unbinds that
 * context. A lookup finds nothing both when no query is bound and when the bound one lacks the
 * name.
 */
#include "cypher/executor/query_state.h"

#include "cypher/frame/query_context.h"

namespace cypher::executor {

std::optional<CypherValue> get_param(std::string_view name) {
  const frame::QueryContext* context = frame::current_query_context();
  if (context == nullptr) return std::nullopt;
  auto it = context->params().find(name);
  if (it == context->params().end()) return std::nullopt;
  return it->second;
}

void clear_query_state() { frame::bind_query_context(nullptr); }

}  // namespace cypher::executor
