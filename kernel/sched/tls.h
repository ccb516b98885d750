#pragma once
// Thread-local blocks built from the image's template: the initialised part,
// zeros to the template's size rounded up to 64, then the thread pointer,
// which points at itself (the FS base of the thread).

#include <cstdint>

namespace kernel::sched {

struct TlsBlock {
  uint64_t block;  // 0 when no pages were free
  uint64_t pages;
  uint64_t thread_pointer;  // what the FS base gets
};

[[nodiscard]] TlsBlock make_tls_block();

}  // namespace kernel::sched
