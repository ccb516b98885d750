#pragma once

namespace server {

// Returns wholly free heap pages of the main heap and of the database heap
// to the system and logs "released unused heap pages". Cannot fail.
void release_unused_heap_pages();

}  // namespace server
