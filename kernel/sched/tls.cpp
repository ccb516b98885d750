/*
 * Builds a thread's thread-local block in freshly allocated pages, from the template bounds the
 * linker provides; the caller loads the returned thread pointer as its FS base.
 */
#include "kernel/sched/tls.h"

#include "kernel/mm/pages.h"

extern "C" {
extern char __tdata_start[];
extern char __tdata_end[];
extern char __tbss_end[];
}

namespace kernel::sched {

TlsBlock make_tls_block() {
  uint64_t template_size = static_cast<uint64_t>(__tbss_end - __tdata_start);
  uint64_t initialised = static_cast<uint64_t>(__tdata_end - __tdata_start);
  uint64_t size = (template_size + 63) & ~uint64_t{63};
  // The 8 extra bytes hold the self-pointer: a size of 4096 needs (4096 + 8 + 4095) / 4096 = 2
  // pages.
  uint64_t pages = (size + 8 + mm::kPageSize - 1) / mm::kPageSize;
  uint64_t block = mm::page_allocator().alloc_run(pages);
  if (block == 0) return TlsBlock{0, 0, 0};
  auto* bytes = reinterpret_cast<char*>(block);
  for (uint64_t i = 0; i < pages * mm::kPageSize; ++i) bytes[i] = 0;
  for (uint64_t i = 0; i < initialised; ++i) bytes[i] = __tdata_start[i];
  // x86-64 code reaches thread-local variables at negative offsets from the FS base and reads the
  // base itself from offset 0, so the pointer goes behind the data and stores its own address.
  uint64_t thread_pointer = block + size;
  *reinterpret_cast<uint64_t*>(thread_pointer) = thread_pointer;
  return TlsBlock{block, pages, thread_pointer};
}

}  // namespace kernel::sched
