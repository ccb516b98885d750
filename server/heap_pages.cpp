#include "server/heap_pages.h"

#include "core/platform/memory.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server {

// Logged under the registry's target: its callers are the registry's loads
// and bulk imports.
void release_unused_heap_pages() {
  // Hosted, both heaps are the C allocator's, which this trims as a whole.
  core::platform::mem::db_release_unused();
  SKV_INFO(log_targets::kRegistry, "released unused heap pages");
}

}  // namespace server
