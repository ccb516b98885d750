// Proves a whole boot: the command line reaches argv and the environment,
// the timer ticks and the clocks move, the heaps serve and the log lines of a
// configured collector are queued as JSON.

#include "kernel/boot/boot.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/reset.h"
#include "kernel/clock/clock.h"
#include "kernel/heap/global.h"
#include "kernel/interrupts/dispatch.h"
#include "kernel/logging/kprint.h"

namespace kernel::boot {

void run_program(int argc, char** argv, char** envp) {
  using logging::kprint;
  for (int i = 0; i < argc; ++i) kprint("test: argv[{}]={}\n", i, argv[i]);
  for (int i = 0; envp[i] != nullptr; ++i) kprint("test: env {}\n", envp[i]);

  uint64_t ticks = interrupts::tick_mark_counter.load();
  uint64_t start = clock::uptime_ms();
  while (interrupts::tick_mark_counter.load() < ticks + 50) arch::x86_64::halt();
  uint64_t elapsed = clock::uptime_ms() - start;
  kprint("test: 50 ticks in {} ms\n", elapsed);
  // Only a lower bound: a loaded host delays ticks, it never hurries them.
  if (elapsed < 25) kprint("test: FAILED: the tick is shorter than half a millisecond\n");
  if (clock::wall_ns() / 1'000'000'000 < 1'700'000'000) kprint("test: FAILED: wall clock before 2023\n");

  void* blocks[64];
  for (auto& b : blocks) b = heap::global_alloc(16, 100'000);  // beyond the first 4 MiB region
  for (auto& b : blocks) {
    if (b == nullptr) kprint("test: FAILED: allocation\n");
    heap::global_dealloc(b, 16, 100'000);
  }
  uint64_t regions = heap::heaps().heap(heap::HeapKind::Main).region_count();
  kprint("test: heap regions main={}\n", regions);
  if (regions < 2) kprint("test: FAILED: the main heap did not grow\n");

  char line[logging::kLineLimit + 1];
  size_t n;
  if (logging::export_ring().take(line, &n)) {
    line[n] = 0;
    kprint("test: first exported line {}\n", line);
  }
  kprint("test: done\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
