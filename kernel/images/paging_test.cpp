// Proves page-table changes on the machine: a page unmapped inside a 1 GiB
// mapping leaves its neighbours writable, a page mapped executable runs, and
// a fetch from a page mapped without execute is reported as a page fault.

#include "kernel/mm/paging.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"

namespace kernel::boot {

namespace x86 = arch::x86_64;
using logging::kprint;

void run_program(int, char**, char**) {
  kprint("test: beyond 512 GiB: {}\n", mm::map_pages(uint64_t{512} << 30, 4096, mm::kMapWritable));

  uint64_t run = mm::page_allocator().alloc_run(3);
  uint64_t page = run + 4096;
  kprint("test: unmap: {}\n", mm::map_pages(page, 4096, 0));
  kprint("test: mapped: before={} page={} after={}\n", mm::page_mapped(run), mm::page_mapped(page),
         mm::page_mapped(page + 4096));
  auto* before = reinterpret_cast<volatile uint64_t*>(run);
  auto* after = reinterpret_cast<volatile uint64_t*>(page + 4096);
  *before = 0x1111;
  *after = 0x2222;
  kprint("test: neighbours hold {} {}\n", *before, *after);

  kprint("test: map executable: {}\n",
         mm::map_pages(page, 4096, mm::kMapPresent | mm::kMapWritable | mm::kMapExecutable));
  auto* code = reinterpret_cast<volatile uint8_t*>(page);
  code[0] = 0xB8;  // mov eax, 42; ret
  code[1] = 42;
  for (int i = 2; i < 5; ++i) code[i] = 0;
  code[5] = 0xC3;
  auto function = reinterpret_cast<int (*)()>(page);
  kprint("test: executed, returned {}\n", function());

  kprint("test: map without execute: {}\n", mm::map_pages(page, 4096, mm::kMapPresent | mm::kMapWritable));
  function();
  kprint("test: FAILED: fetched from a page without execute\n");
  x86::reset_machine();
}

}  // namespace kernel::boot
