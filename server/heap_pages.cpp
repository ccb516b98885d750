#include "server/heap_pages.h"

#include "core/platform/memory.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server {

// Logged under the registry's target: its callers are the registry's loads
// and bulk imports.
void release_unused_heap_pages() {
  // The database heap's regions are cut down to what they hold, not counted
  // as a database gone: the count is of the databases loaded.
  core::platform::mem::release_free_pages();
  SKV_INFO(log_targets::kRegistry, "released unused heap pages");
}

}  // namespace server
