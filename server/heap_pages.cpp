#include "server/heap_pages.h"

#include "core/platform/memory.h"
#include "server/logging/log.h"

namespace server {

namespace {
// Its callers are the registry's loads and bulk imports.
constexpr std::string_view kLogTarget = "skelvorn_server::registry";
}  // namespace

void release_unused_heap_pages() {
  // Hosted, both heaps are the C allocator's, which this trims as a whole.
  core::platform::mem::db_release_unused();
  SKV_INFO(kLogTarget, "released unused heap pages");
}

}  // namespace server
