#include "cypher/frame/deadline_meter.h"

#include <atomic>

#include "cypher/frame/query_context.h"

namespace cypher::frame {

namespace {

std::atomic<uint64_t> looks_made{0};

}  // namespace

uint64_t DeadlineMeter::looks() { return looks_made.load(std::memory_order_relaxed); }

QueryExpected<void> DeadlineMeter::look() {
  looks_made.fetch_add(1, std::memory_order_relaxed);
  if (const QueryContext* context = current_query_context()) return context->check_deadline();
  return {};
}

}  // namespace cypher::frame
