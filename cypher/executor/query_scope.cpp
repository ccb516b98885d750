#include "cypher/executor/query_scope.h"

#include "core/util/try.h"
#include "cypher/parser/parser.h"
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

// A statement read for a query is read within its deadline and charged to
// its budget for as long as the query lives: the plan made from the tree
// holds copies of its expressions. Read outside a query, nothing is asked.
QueryExpected<void> watch_statement_read(uint64_t bytes) {
  const frame::QueryContext* context = frame::current_query_context();
  if (context == nullptr) return {};
  TRY(context->check_deadline());
  return context->memory_budget().charge(bytes);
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
  // runner it installs, and statements are read under the query's watch;
  // every query starts here.
  row_interpreter::install_plan_rows();
  parser::set_read_watch(&watch_statement_read);
}

}  // namespace cypher::executor
