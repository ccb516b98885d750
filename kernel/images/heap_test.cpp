// Proves the heaps on the machine: the program's flag sends allocations to
// the database heap, frees find their heap by address, the maintenance calls
// report, and freeing an address of no heap stops the machine.

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/heap/global.h"
#include "kernel/logging/kprint.h"

namespace kernel::boot {

using logging::kprint;

void run_program(int, char**, char**) {
  void* graph = heap::program_alloc(true, 16, 1000);
  void* other = heap::program_alloc(false, 16, 1000);
  heap::Heaps& heaps = heap::heaps();
  kprint("test: db block in db heap: {}, main block in main heap: {}\n",
         heaps.routed_to(heap::HeapKind::Database, reinterpret_cast<uint64_t>(graph)),
         heaps.routed_to(heap::HeapKind::Main, reinterpret_cast<uint64_t>(other)));
  graph = heap::program_realloc(false, graph, 16, 1000, 500'000);
  kprint("test: grown db block still in db heap: {}\n",
         heaps.routed_to(heap::HeapKind::Database, reinterpret_cast<uint64_t>(graph)));
  heap::global_dealloc_masked(graph, 16, 500'000);
  heap::global_dealloc_masked(other, 16, 1000);
  (void)heap::db_scan_for_errors();
  heap::db_release_unused();
  heap::print_db_stats_masked();
  heap::release_unused();
  heap::global_dealloc(reinterpret_cast<void*>(uint64_t{1} << 37), 8, 8);
  kprint("test: FAILED: still running after a misrouted free\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
