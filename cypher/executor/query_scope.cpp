#include "cypher/executor/query_scope.h"

#include "cypher/row_interpreter/run_plan_rows.h"

namespace cypher::executor {

namespace {

thread_local std::optional<uint64_t> thread_deadline;
thread_local std::shared_ptr<const frame::CancelToken> thread_cancel_token;

ValueMap copy_params(const ValueMap& params) {
  ValueMap copy;
  copy.reserve(params.size());
  for (const auto& [name, value] : params) copy.emplace(name, value.clone());
  return copy;
}

}  // namespace

void set_query_deadline(std::chrono::nanoseconds timeout) {
  thread_deadline = frame::QueryContext::deadline_after(timeout);
}

void clear_query_deadline() { thread_deadline.reset(); }

std::optional<uint64_t> query_deadline() { return thread_deadline; }

void set_query_cancel_token(std::shared_ptr<const frame::CancelToken> token) {
  thread_cancel_token = std::move(token);
}

QueryScope::QueryScope(const ValueMap& params)
    : QueryScope(std::make_shared<const frame::QueryContext>(copy_params(params), thread_deadline,
                                                             std::nullopt, thread_cancel_token)) {}

QueryScope::QueryScope(std::shared_ptr<const frame::QueryContext> context)
    : context_(std::move(context)), binding_(context_) {
  // Subqueries and OPTIONAL MATCH reach the row interpreter through the
  // runner it installs; every query starts here.
  row_interpreter::install_plan_rows();
}

}  // namespace cypher::executor
