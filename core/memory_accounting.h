#pragma once

// The process-wide memory figures that loading and writing compare: the
// memory limit set once at start-up, and the last measured memory in use
// (which the metrics report).

#include <cstdint>

#include "core/storage_error.h"

namespace core {

// Bytes; 0 switches the checks off. Set once at start-up, before any
// database is opened; read without a lock.
void set_memory_limit(uint64_t bytes);
[[nodiscard]] uint64_t memory_limit();

// The last figure measure_memory_in_use() took.
[[nodiscard]] uint64_t memory_in_use();
// Measures the memory in use (the platform's figure), records it as
// memory_in_use() and returns it.
uint64_t measure_memory_in_use();

// MemoryLimitExceeded (the measured use and the limit) when a limit is set
// and the measured use is above it; equal passes. Without a limit nothing is
// measured.
[[nodiscard]] StorageResult<void> check_memory_limit();
// The same for `more` bytes yet to be taken beside the measured use: fails
// when their sum is above the limit.
[[nodiscard]] StorageResult<void> check_memory_for(uint64_t more);

// For tests: where measure_memory_in_use() takes its figure; null restores
// the platform's.
using MemoryProbe = uint64_t (*)();
void set_memory_probe(MemoryProbe probe);

}  // namespace core
