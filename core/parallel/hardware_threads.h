#pragma once

#include <algorithm>
#include <thread>

namespace core::parallel {

// The pool size that "0 threads" stands for: one per hardware thread, and one
// where the count is unknown.
[[nodiscard]] inline unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace core::parallel
