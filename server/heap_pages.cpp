#include "server/heap_pages.h"

#include <spdlog/spdlog.h>

#include "core/platform/memory.h"

namespace server {

void release_unused_heap_pages() {
  // Hosted, both heaps are the C allocator's, which this trims as a whole.
  core::platform::mem::db_release_unused();
  spdlog::info("released unused heap pages");
}

}  // namespace server
