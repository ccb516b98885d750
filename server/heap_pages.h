#pragma once

namespace server {

// Returns the free pages of the database heap and then of the main heap to
// the system, leaving the count of loaded databases as it is, and logs
// "released unused heap pages". Cannot fail.
void release_unused_heap_pages();

}  // namespace server
