/*
 * Keeps one process-wide copy of the query limits, handed out by reference.
 */
#include "server/query_limits.h"

namespace server {

namespace {
QueryLimits g_limits;
}  // namespace

void set_query_limits(const QueryLimits& limits) { g_limits = limits; }

const QueryLimits& query_limits() { return g_limits; }

}  // namespace server
