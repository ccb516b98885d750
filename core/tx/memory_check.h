#pragma once

// The memory figure that write transactions check against a database's
// memory limit.
//
// While heap accounting is off (the default, and in tests) a transaction
// checks its store's own running estimate. The server switches it on at
// start-up, before any database is opened; from then on the figure is the
// memory in use by the process, sampled from the operating system on every
// 256th use (the first included) and reused in between, so that the check
// stays cheap. The sample is process-wide: every database and the loader's
// checks share it.
//
// Threads: any.

#include <cstdint>

namespace core::tx {

void set_heap_accounting(bool on);
[[nodiscard]] bool heap_accounting();

// The process's memory in use, refreshed on every 256th call.
[[nodiscard]] uint64_t sampled_memory_in_use();

}  // namespace core::tx
