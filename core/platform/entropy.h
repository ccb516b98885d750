#pragma once

// Random bytes from the system's entropy source, for secrets (API keys).

#include <cstddef>
#include <cstdint>

namespace core::platform::entropy {

// Fills up to `len` bytes of `buf` and returns how many it filled (possibly
// fewer than asked), or a negative errno. Interrupted calls are retried.
[[nodiscard]] int64_t read_entropy(void* buf, size_t len);

}  // namespace core::platform::entropy
