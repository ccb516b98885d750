#include "cypher/frame/query_context.h"

namespace cypher::frame {

namespace {

thread_local std::shared_ptr<const QueryContext> bound_context;

}  // namespace

core::platform::clock::WallTime QueryContext::statement_instant() const {
  std::call_once(instant_read_, [this] { instant_ = core::platform::clock::wall_now(); });
  return instant_;
}

const QueryContext* current_query_context() { return bound_context.get(); }

void bind_query_context(std::shared_ptr<const QueryContext> context) { bound_context = std::move(context); }

QueryContextScope::QueryContextScope(std::shared_ptr<const QueryContext> context)
    : previous_(std::exchange(bound_context, std::move(context))) {}

QueryContextScope::~QueryContextScope() { bound_context = std::move(previous_); }

}  // namespace cypher::frame
