/*
 * Looks parameters up in the query context bound to the calling thread, so the answers follow that
 * binding.
 */
#include "cypher/eval/query_state.h"

#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/query_context.h"

namespace cypher::eval {

std::optional<CypherValue> get_param(std::string_view name) {
  const frame::QueryContext* context = frame::current_query_context();
  if (context == nullptr) return std::nullopt;
  auto it = context->params().find(name);
  if (it == context->params().end()) return std::nullopt;
  return it->second;
}

QueryExpected<CypherValue> param_value(std::string_view name) {
  const ValueMap& params = query_params();
  auto it = params.find(name);
  // An absent name is Null here, while get_param leaves the two cases distinguishable.
  if (it == params.end()) return CypherValue();
  return frame::copy_value(it->second);
}

const ValueMap& query_params() {
  // The shared empty map gives a reference to return when no context is bound.
  static const ValueMap none;
  const frame::QueryContext* context = frame::current_query_context();
  return context == nullptr ? none : context->params();
}

void clear_query_state() { frame::bind_query_context(nullptr); }

}  // namespace cypher::eval
