#include "kernel/linux_abi/loader.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/program_entry.h"
#include "kernel/heap/global.h"
#include "kernel/linux_abi/elf.h"
#include "kernel/linux_abi/readiness.h"
#include "kernel/linux_abi/services.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/pages.h"
#include "kernel/mm/program_memory.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::linux_abi {

namespace {
namespace x86 = arch::x86_64;

constexpr uint64_t kPage = mm::kPageSize;
// The main thread's stack: the size the C library is told is the limit.
constexpr uint64_t kStackBytes = 8 * 1024 * 1024;

void* allocate(bool db, uint64_t align, uint64_t size) { return heap::program_alloc(db, align, size); }
void deallocate(void* block) { heap::global_dealloc(block, 16, 0); }
void* reallocate(void* block, uint64_t align, uint64_t size) {
  return heap::program_realloc(false, block, align, heap::usable_size(block), size);
}
uint64_t usable_size(const void* block) { return heap::usable_size(block); }

Services services;

[[noreturn]] void not_started(const char* why) {
  logging::kprint("Dorvani: program not started: {}\n", why);
  syscalls::exit(127);
}

uint64_t pages_for(uint64_t bytes) { return (bytes + kPage - 1) / kPage; }
}  // namespace

void init_linux_layer() { install_readiness_notifier(); }

void run_program_image(const uint8_t* image, uint64_t size, char** argv, char** envp) {
  LoadPlan plan;
  if (const char* error = plan_load(image, size, &plan); error != nullptr) not_started(error);
  uint64_t base = mm::page_allocator().alloc_run(pages_for(plan.span));
  if (base == 0) not_started("no memory for its image");
  auto* bytes = reinterpret_cast<uint8_t*>(base);
  for (uint64_t i = 0; i < plan.span; ++i) bytes[i] = 0;
  copy_segments(image, plan, bytes);

  // Pages as the stack grows into them, and one guard page below it: an
  // overflow faults instead of writing over whatever lies below.
  uint64_t stack_pages = pages_for(kStackBytes) + 1;
  int64_t reserved = mm::reserve_program_memory(stack_pages * kPage, mm::kProtRead | mm::kProtWrite);
  if (reserved < 0) not_started("no memory for its stack");
  auto stack = static_cast<uint64_t>(reserved);
  if (mm::protect_program_memory(stack, kPage, 0) != 0) not_started("no memory for its stack");
  uint64_t stack_top = stack + stack_pages * kPage;

  uint8_t random[16];
  if (syscalls::read_entropy(random, sizeof random, 0) != sizeof random) not_started("no entropy source");

  services = Services{kServicesVersion,
                      sizeof(Services),
                      allocate,
                      deallocate,
                      reallocate,
                      usable_size,
                      heap::release_unused,
                      heap::db_release_unused,
                      heap::db_shrink_regions,
                      heap::db_scan_for_errors,
                      heap::print_db_stats_masked,
                      reinterpret_cast<uint64_t*>(&mm::page_allocator().counters().db_count)};
  AuxEntry aux[] = {
      {kAtPhdr, base + plan.phdr},
      {kAtPhent, plan.phent},
      {kAtPhnum, plan.phnum},
      {kAtPagesz, kPage},
      {kAtBase, 0},
      {kAtFlags, 0},
      {kAtEntry, base + plan.entry},
      {kAtUid, 0},
      {kAtEuid, 0},
      {kAtGid, 0},
      {kAtEgid, 0},
      {kAtSecure, 0},
      {kAtClktck, 100},
      {kAtHwcap, x86::cpuid(1).edx},
      {kAtHwcap2, 0},
      {kAtRandom, 0},
      {kAtPlatform, 0},
      {kAtExecfn, 0},
      {kAuxServices, reinterpret_cast<uint64_t>(&services)},
  };
  StackContents contents{argv, envp, aux, sizeof aux / sizeof aux[0], random, "x86_64", argv[0]};
  uint64_t sp = build_initial_stack(stack + kPage, stack_top, contents);
  if (sp == 0) not_started("arguments do not fit its stack");

  // The program's registers at its entry: the stack pointer on argc, rdx 0
  // (no function for the C library to register at exit), interrupts on.
  x86::ProgramFrame frame{};
  frame.rip = base + plan.entry;
  frame.cs = x86::kKernelCode;
  frame.rflags = x86::kFlagInterrupts | 0x2;
  frame.rsp = sp;
  frame.ss = x86::kKernelData;
  x86::disable_interrupts();
  // The thread pointer is the C library's to set; this task's kernel stack
  // (the boot stack) holds no frame worth keeping once the program runs.
  x86::write_fs_base(0);
  enter_program(&frame);
}

}  // namespace kernel::linux_abi
